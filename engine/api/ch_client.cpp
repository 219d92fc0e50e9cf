#include "api/ch_client.hpp"

#include <algorithm>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/ch_compress.hpp"
#include "infra/log.hpp"
#include "infra/url.hpp"

namespace quon::api {
namespace {

constexpr std::chrono::seconds KEEPALIVE{60};
constexpr std::chrono::seconds IDLE{5};

// The address without user information, for logs.
std::string redact_userinfo(std::string_view addr) {
  const std::string_view authority = infra::get_url_authority(addr);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(addr);
  return infra::replace_url_authority(addr, authority.substr(at + 1));
}

bool has_control_chars(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

namespace {

// What the clients of a process share: the column lists of the tables they
// (or the process this one was forked from) described, by server address,
// database and table; and one TLS configuration per role material and
// verification policy, so that their requests to a server share the
// connections the transport keeps by configuration. The lock is held across
// fork() (pthread_atfork), so a child never finds it taken by a thread it
// does not have, and the child starts with every column list its parent had.
class Shared {
 public:
  using Columns = std::shared_ptr<const std::vector<ChColumn>>;
  using TlsConfig = std::shared_ptr<const env::TlsClientConfig>;

  static Shared& get() {
    static Shared* shared = [] {
      auto* s = new Shared;
      ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); }, [] { get().mu_.unlock(); });
      return s;
    }();
    return *shared;
  }

  Columns find_columns(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = tables_.find(key);
    return it == tables_.end() ? nullptr : it->second;
  }
  void put_columns(const std::string& key, Columns columns) {
    std::lock_guard lock(mu_);
    tables_[key] = std::move(columns);
  }
  void forget_columns(const std::string& key) {
    std::lock_guard lock(mu_);
    tables_.erase(key);
  }

  // The role's service TLS configuration (none without TLS material).
  infra::Result<TlsConfig> service_tls(const env::RoleConfig& config) {
    if (!config.tls) return config.service_client_config();
    const bool skip = config.skip_service_cert_verification;
    {
      std::lock_guard lock(mu_);
      for (const auto& m : tls_) {
        if (m.skip == skip && m.material.lock() == config.tls) {
          if (auto made = m.made.lock()) return made;
        }
      }
    }
    auto made = config.service_client_config();
    if (!made || !*made) return made;
    std::lock_guard lock(mu_);
    std::erase_if(tls_, [](const TlsMemo& m) { return m.made.expired(); });
    tls_.push_back({config.tls, skip, *made});
    return made;
  }

 private:
  struct TlsMemo {
    std::weak_ptr<const env::TlsClient> material;
    bool skip;
    std::weak_ptr<const env::TlsClientConfig> made;
  };

  std::mutex mu_;
  std::unordered_map<std::string, Columns> tables_;
  std::vector<TlsMemo> tls_;
};

std::string schema_key(const ChHttpClient& c, const std::string& table) {
  return fmt::format("{}\n{}\n{}", c.url, c.database, table);
}

}  // namespace

// How the client is built, by environment:
//
//                 local               "https://" address        any other address
//   HTTP          HTTP/2 only         h2 and http/1.1 by ALPN   automatic (1.1)
//   keep-alive    60 s                60 s                      off
//   TLS           none                the role's (TLS 1.3)      none
//   URL           db_addr             db_addr                   db_addr, "http://" added without "://"
//   compression   off                 LZ4                       LZ4
//   header        -                   X-ClickHouse-SSL-Certificate-Auth: on
//   settings      async_insert=1, wait_for_async_insert=0,
//                 output_format_arrow_compression_method=zstd, and locally log_comment=pid=<pid>
//
// The user is the role's name, the database `db_name` when not empty. Idle
// pooled connections are not reused after 5 s. libcurl offers no setting for
// the HTTP/2 connection window and frame size, so it keeps its own.
Result<std::shared_ptr<const ChHttpClient>> build_http_client(const env::RoleConfig& config, ChTimeouts timeouts) {
  auto c = std::make_shared<ChHttpClient>();
  const std::string& addr = config.env.db_addr;
  c->http.max_idle = IDLE;
  c->http.timeouts = timeouts;
  c->user = config.def ? std::string(config.def->name) : std::string();
  c->validation = true;
  if (config.env.typ == env::EnvType::Local) {
    c->http.version = HttpVersion::Http2Only;
    c->http.tcp_keepalive = KEEPALIVE;
    c->url = addr;
    c->compression = false;
  } else if (addr.size() >= 8 && std::string_view(addr).substr(0, 8) == "https://") {
    auto tls = QUON_TRY_MAP(Shared::get().service_tls(config), Error);
    if (!tls) return std::unexpected(Error(infra::Error::other("TLS config required for secure mode")));
    c->http.tls = std::move(tls);
    c->http.version = HttpVersion::Http2OrHttp11;
    c->http.tcp_keepalive = KEEPALIVE;
    c->http.headers.emplace_back("X-ClickHouse-SSL-Certificate-Auth: on");
    c->url = addr;
    c->compression = true;
  } else {
    c->http.version = HttpVersion::Auto;
    c->url = infra::ensure_scheme(addr, "http");
    c->compression = true;
  }
  c->settings = {
      {"async_insert", "1"}, {"wait_for_async_insert", "0"}, {"output_format_arrow_compression_method", "zstd"}};
  if (config.env.typ == env::EnvType::Local) c->settings.emplace_back("log_comment", fmt::format("pid={}", ::getpid()));
  c->database = config.env.db_name;
  return std::shared_ptr<const ChHttpClient>(std::move(c));
}

infra::Expected<std::string, ChError> ChHttpClient::run(
    ChRuntime& rt, std::string_view sql, std::span<const BoundValue> params, std::string_view format,
    const std::vector<uint8_t>* body, std::span<const std::pair<std::string, std::string>> extra) const {
  if (has_control_chars(user))
    return std::unexpected(ChError::invalid_params("the user name holds control characters"));
  std::string query;
  auto add = [&](std::string_view k, std::string_view v) {
    query += query.empty() ? "" : "&";
    query += url_encode(k);
    query += '=';
    query += url_encode(v);
  };
  if (!database.empty()) add("database", database);
  if (!format.empty()) add("default_format", format);
  if (compression) add("compress", "1");
  for (const auto& [k, v] : settings) {
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == k; });
    if (!replaced) add(k, v);
  }
  for (const auto& [k, v] : extra) add(k, v);
  for (size_t i = 0; i < params.size(); ++i) add(fmt::format("param_p{}", i), params[i].text);

  HttpRequest req;
  if (body) {
    add("query", sql);
    if (compression) {
      add("decompress", "1");
      std::string framed;
      compress_blocks(*body, framed);
      req.body = std::move(framed);
    } else {
      req.body = std::string(reinterpret_cast<const char*>(body->data()), body->size());
    }
  } else {
    req.body = std::string(sql);
  }
  req.url = url;
  // A URL without a path gets "/" before its query.
  const size_t scheme_end = req.url.find("://");
  if (scheme_end != std::string::npos && req.url.find('/', scheme_end + 3) == std::string::npos) req.url += '/';
  req.url += req.url.find('?') == std::string::npos ? '?' : '&';
  req.url += query;
  if (!user.empty()) req.headers.push_back("X-ClickHouse-User: " + user);

  auto resp = QUON_TRY(rt.perform(http, req));
  std::string out = std::move(resp.body);
  if (compression && !out.empty() && resp.status == 200) {
    auto plain = decompress_blocks({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    if (!plain) return std::unexpected(ChError::decompression(plain.error().message()));
    out = std::move(*plain);
  }
  if (resp.status != 200) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    if (out.empty())
      out = resp.exception_code.empty() ? fmt::format("HTTP status {}", resp.status)
                                        : fmt::format("Code: {}. HTTP status {}", resp.exception_code, resp.status);
    return std::unexpected(ChError::bad_response(std::move(out)));
  }
  return out;
}

infra::Expected<std::shared_ptr<const std::vector<ChColumn>>, ChError> ChHttpClient::table_columns(
    ChRuntime& rt, const std::string& table) const {
  const std::string key = schema_key(*this, table);
  if (auto cached = Shared::get().find_columns(key)) return cached;
  const std::pair<std::string, std::string> extra[] = {{"describe_include_subcolumns", "0"}};
  auto body = QUON_TRY(run(rt, "DESCRIBE TABLE " + table, {}, "RowBinaryWithNamesAndTypes", nullptr, extra));
  auto cols = QUON_TRY(parse_describe({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  auto shared = std::make_shared<const std::vector<ChColumn>>(std::move(cols));
  Shared::get().put_columns(key, shared);
  return shared;
}

void ChHttpClient::forget_table_columns(const std::string& table) const {
  Shared::get().forget_columns(schema_key(*this, table));
}

Result<ChClient> ChClient::create(const env::RoleConfig& config, ChTimeouts timeouts) {
  auto c = QUON_TRY(build_http_client(config, timeouts));
  auto state = std::make_unique<State>();
  state->config = config;
  state->timeouts = timeouts;
  state->client.store(std::move(c));
  state->pid.store(::getpid());
  return ChClient(std::move(state));
}

std::shared_ptr<const ChHttpClient> ChClient::client() const {
  const pid_t now = ::getpid();
  const pid_t old = state_->pid.load();
  if (now != old) {
    std::fprintf(stderr, "[ChClient] fork detected: old_pid=%d new_pid=%d, recreating HTTP client\n", old, now);
    auto rebuilt = build_http_client(state_->config, state_->timeouts);
    if (!rebuilt) {
      std::fprintf(stderr, "failed to recreate ChClient after fork: %s\n", rebuilt.error().debug().c_str());
      std::abort();
    }
    state_->client.store(std::move(*rebuilt));
    state_->pid.store(now);
  }
  return state_->client.load();
}

void ChClient::log_err(std::string_view op, const ChError& err) const {
  QUON_LOG_ERROR(CH_CLIENT_LOG_TARGET, "DB {} failed on {} as {}: {}", op, redact_userinfo(state_->config.env.db_addr),
                 state_->config.def ? state_->config.def->name : std::string_view(), err.to_string());
}

ChClientQuery ChClient::query(std::string sql) const { return ChClientQuery(std::move(sql), client()); }

infra::Expected<std::vector<ChColumn>, ChError> ChClient::insert_schema(
    ChRuntime& rt, const ChHttpClient& c, const std::string& table, std::string_view row_name,
    std::span<const std::string_view> fields) const {
  auto cols = QUON_TRY(c.table_columns(rt, table));
  auto matched = match_insert_schema(row_name, fields, table, *cols);
  // The table may have changed since it was described.
  if (!matched) c.forget_table_columns(table);
  return matched;
}

Result<void> ChClient::describe_for_insert(ChRuntime& rt, std::string_view table) const {
  auto fail = [&](ChError e) -> Result<void> {
    log_err("describe", e);
    return std::unexpected(Error(std::move(e)));
  };
  auto quoted = quote_identifier(table);
  if (!quoted) return fail(ChError::custom(fmt::format("error escaping table name: {}", quoted.error().message())));
  if (auto cols = client()->table_columns(rt, *quoted); !cols) return fail(std::move(cols.error()));
  return {};
}

Result<void> ChClient::send_insert(ChRuntime& rt, const ChHttpClient& c, const std::string& table,
                                   std::span<const ChColumn> columns, std::vector<uint8_t> body, InsertAck ack) const {
  std::vector<std::string_view> names;
  for (const auto& col : columns) names.push_back(col.name);
  const std::string sql =
      fmt::format("INSERT INTO {}({}) FORMAT RowBinaryWithNamesAndTypes", table, detail::quoted_columns(names));
  const std::pair<std::string, std::string> wait[] = {
      {std::string(WAIT_FOR_INSERT.first), std::string(WAIT_FOR_INSERT.second)}};
  auto r = c.run(rt, sql, {}, "", &body, ack == InsertAck::Stored ? std::span(wait) : std::span(wait).first(0));
  if (!r) {
    // A refusal may come from a table changed since it was described: the
    // next insert describes it again (this one is not repeated).
    if (r.error().kind() == ChError::Kind::BadResponse) c.forget_table_columns(table);
    log_err("insert", r.error());
    return std::unexpected(Error(std::move(r.error())));
  }
  return {};
}

namespace detail {

std::string quoted_columns(std::span<const std::string_view> names) {
  std::string out;
  for (const auto n : names) {
    if (!out.empty()) out += ',';
    out += quote_identifier(n).value_or(std::string(n));
  }
  return out;
}

infra::Expected<std::vector<ChColumn>, ChError> read_result_header(db::RowBinaryReader& r) { return read_header(r); }

}  // namespace detail

Result<void> ChClientQuery::execute(ChRuntime& rt) && {
  auto sql = QUON_TRY_MAP(render_query(sql_, "", values_), Error);
  const std::pair<std::string, std::string> wait[] = {
      {std::string(WAIT_FOR_INSERT.first), std::string(WAIT_FOR_INSERT.second)}};
  QUON_TRY_MAP(
      client_->run(rt, sql, values_, "", nullptr, wait_for_insert_ ? std::span(wait) : std::span(wait).first(0)),
      Error);
  return {};
}

Result<ChClientSync> ChClientSync::create(const env::RoleConfig& config, ChTimeouts timeouts) {
  auto c = QUON_TRY(ChClient::create(config, timeouts));
  return ChClientSync(std::move(c));
}

std::shared_ptr<ChRuntime> ChClientSync::runtime() {
  if (auto rt = runtime_->load()) return rt;
  auto rt = std::make_shared<ChRuntime>();
  runtime_->store(rt);
  return rt;
}

void ChClientSync::pre_fork() { runtime_->exchange(nullptr); }

}  // namespace quon::api
