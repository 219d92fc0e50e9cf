// The engine's fork-safe client of the ClickHouse result store.
//
// `ChClient` is built from the process's role configuration: it chooses the
// transport, TLS, user, database and server settings for the environment and
// keeps a configured HTTP client (`ChHttpClient`) behind an atomically
// swappable pointer. Every operation starts with `client()`, which notices a
// fork (the process id differs from the builder's) and rebuilds the HTTP
// client once in the child.
//
// `ChClientSync` adds the per-process I/O state that operations run on
// (`ChRuntime`: the libcurl handles and their connection pool), built lazily
// and dropped by `pre_fork()` so that neither side of a fork keeps
// connections made before it.
//
//   auto ch = ChClientSync::create(role);
//   if (auto r = ch->insert("spans", spans); !r) ...           // logs its failure
//   auto job = ch->query("SELECT ?fields FROM job_status FINAL WHERE id = ?")
//                  .bind(id).fetch_one<db::JobStatus>(*ch->runtime());
//   ch->pre_fork();                                             // before fork()
//
// Rows travel as RowBinaryWithNamesAndTypes; values bound to `?` travel as
// server-side query parameters, never inside the SQL text. Operations block
// the calling thread; none retries. Log target "quon_api::db::ch_client".
#pragma once

#include <sys/types.h>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ch_format.hpp"
#include "api/ch_http.hpp"
#include "api/error.hpp"
#include "db/row_codec.hpp"
#include "env/role_config.hpp"
#include "infra/result.hpp"

namespace quon::api {

inline constexpr std::string_view CH_CLIENT_LOG_TARGET = "quon_api::db::ch_client";

// The configured ClickHouse HTTP client: where and how requests go.
class ChHttpClient {
 public:
  std::string url;
  std::string user;
  std::string database;      // empty: the server's default
  bool compression = false;  // LZ4 blocks for request and response bodies
  bool validation = true;    // rows checked against the server's column types
  std::vector<std::pair<std::string, std::string>> settings;
  HttpSettings http;

  // Runs `sql` with the bound parameters; `body`, when given, is POSTed after
  // the query text (compressed when compression is on). Returns the answer's
  // body, decompressed; a non-200 answer is a BadResponse error with the
  // server's exception text. A setting of `extra_settings` replaces the
  // client's setting of the same name.
  infra::Expected<std::string, ChError> run(
      ChRuntime& rt, std::string_view sql, std::span<const BoundValue> params, std::string_view format,
      const std::vector<uint8_t>* body, std::span<const std::pair<std::string, std::string>> extra_settings = {}) const;

  // The columns of `table` (quoted), from the process's cache or "DESCRIBE
  // TABLE". The cache is kept by server address, database and table, for
  // every client of the process, and a forked child starts with its
  // parent's: a table is described once per process tree.
  infra::Expected<std::shared_ptr<const std::vector<ChColumn>>, ChError> table_columns(ChRuntime& rt,
                                                                                       const std::string& table) const;
  // Drops `table` from the cache: its next insert describes it again.
  void forget_table_columns(const std::string& table) const;
};

class ChClientQuery;

// When an insert is acknowledged. The client's settings ask for asynchronous
// inserts that the server acknowledges once buffered (`Buffered`: telemetry,
// where speed matters and a lost row costs little); `Stored` waits until the
// server has written the rows (or refused them) and reports its answer.
enum class InsertAck : uint8_t { Buffered, Stored };

// The setting that makes an asynchronous insert wait for the server's write.
inline constexpr std::pair<std::string_view, std::string_view> WAIT_FOR_INSERT{"wait_for_async_insert", "1"};

class ChClient {
 public:
  // Builds the client for the role (see ch_client.cpp for the table of
  // environments). Fails with Io when an https address meets a role without
  // TLS material ("TLS config required for secure mode") or whose TLS
  // configuration cannot be built.
  static Result<ChClient> create(const env::RoleConfig& config, ChTimeouts timeouts = {});

  // The current HTTP client, rebuilt first when this process is not the one
  // that built it. Never fails; a failed rebuild stops the process.
  std::shared_ptr<const ChHttpClient> client() const;

  // Logs "DB {op} failed on {db_addr} as {role}: {error}" at error level
  // (the address without user information).
  void log_err(std::string_view op, const ChError& err) const;

  // A query on the current client.
  ChClientQuery query(std::string sql) const;

  // Inserts the rows into `table` in one request; see ch_client.cpp.
  template <db::RowType Row>
  Result<void> insert(ChRuntime& rt, std::string_view table, std::span<const Row> rows,
                      InsertAck ack = InsertAck::Buffered) const;
  // Asks for the columns of `table` now, as its first insert would: a later
  // insert into it, in this process or a child forked after, makes a single
  // request. An error is the description's, logged; the insert asks again.
  Result<void> describe_for_insert(ChRuntime& rt, std::string_view table) const;

  const env::RoleConfig& config() const { return state_->config; }
  pid_t pid() const { return state_->pid.load(); }

 private:
  struct State {
    env::RoleConfig config;
    ChTimeouts timeouts;
    std::atomic<std::shared_ptr<const ChHttpClient>> client;
    std::atomic<pid_t> pid;
  };
  explicit ChClient(std::unique_ptr<State> s) : state_(std::move(s)) {}
  infra::Expected<std::vector<ChColumn>, ChError> insert_schema(ChRuntime& rt, const ChHttpClient& c,
                                                                const std::string& table, std::string_view row_name,
                                                                std::span<const std::string_view> fields) const;
  Result<void> send_insert(ChRuntime& rt, const ChHttpClient& c, const std::string& table,
                           std::span<const ChColumn> columns, std::vector<uint8_t> body, InsertAck ack) const;

  std::unique_ptr<State> state_;
};

// Builds the configured HTTP client for a role in this process.
Result<std::shared_ptr<const ChHttpClient>> build_http_client(const env::RoleConfig& config, ChTimeouts timeouts);

namespace detail {
// The row type's columns, quoted and joined by ",".
std::string quoted_columns(std::span<const std::string_view> names);
infra::Expected<std::vector<ChColumn>, ChError> read_result_header(db::RowBinaryReader& r);
}  // namespace detail

// A single value read as a one-column row (such as a serial read back).
template <class T>
concept ChScalar = requires { db::FieldCodec<T>::type; };

class ChClientQuery {
 public:
  ChClientQuery(std::string sql, std::shared_ptr<const ChHttpClient> client)
      : sql_(std::move(sql)), client_(std::move(client)) {}

  // Binds the next `?`: text, integers, UUIDs, dates and times.
  template <class T>
  ChClientQuery& bind(const T& v) & {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      values_.push_back(bind_value(std::string_view(v)));
    } else {
      values_.push_back(bind_value(v));
    }
    return *this;
  }
  template <class T>
  ChClientQuery&& bind(const T& v) && {
    bind(v);
    return std::move(*this);
  }

  // The first row, or Db with the row-not-found error when there is none.
  template <class Row>
  Result<Row> fetch_one(ChRuntime& rt) &&;
  // Every row, in the server's order.
  template <class Row>
  Result<std::vector<Row>> fetch_all(ChRuntime& rt) &&;
  // Runs the statement and reads no rows.
  Result<void> execute(ChRuntime& rt) &&;
  // An INSERT statement answers once the server has written its rows.
  ChClientQuery&& wait_for_insert() && {
    wait_for_insert_ = true;
    return std::move(*this);
  }

  const ChHttpClient& http_client() const { return *client_; }

 private:
  template <class Row>
  Result<std::vector<Row>> fetch(ChRuntime& rt, bool first_only);

  std::string sql_;
  std::vector<BoundValue> values_;
  std::shared_ptr<const ChHttpClient> client_;
  bool wait_for_insert_ = false;
};

class ChClientSync {
 public:
  static Result<ChClientSync> create(const env::RoleConfig& config, ChTimeouts timeouts = {});

  // The per-process I/O state, built when there is none.
  std::shared_ptr<ChRuntime> runtime();
  // Drops the I/O state; the next runtime() builds a fresh one. Call before fork().
  void pre_fork();

  template <db::RowType Row>
  Result<void> insert(std::string_view table, std::span<const Row> rows, InsertAck ack = InsertAck::Buffered) {
    return client.insert(*runtime(), table, rows, ack);
  }
  ChClientQuery query(std::string sql) const { return client.query(std::move(sql)); }

  ChClient client;

 private:
  explicit ChClientSync(ChClient c)
      : client(std::move(c)), runtime_(std::make_unique<std::atomic<std::shared_ptr<ChRuntime>>>()) {}
  std::unique_ptr<std::atomic<std::shared_ptr<ChRuntime>>> runtime_;
};

// ---------------------------------------------------------------------------
// Templates.

template <db::RowType Row>
Result<void> ChClient::insert(ChRuntime& rt, std::string_view table, std::span<const Row> rows, InsertAck ack) const {
  auto fail = [&](ChError e) -> Result<void> {
    log_err("insert", e);
    return std::unexpected(Error(std::move(e)));
  };
  const auto c = client();
  auto quoted = quote_identifier(table);
  if (!quoted) return fail(ChError::custom(fmt::format("error escaping table name: {}", quoted.error().message())));
  auto columns = insert_schema(rt, *c, *quoted, Row::NAME, Row::COLUMNS);
  if (!columns) return fail(std::move(columns.error()));
  std::vector<db::Column> schema;
  schema.reserve(columns->size());
  for (const auto& col : *columns) schema.push_back({col.name, col.type});
  std::vector<uint8_t> body;
  db::RowBinaryWriter w(body);
  write_header(w, *columns);
  for (const Row& row : rows) {
    auto r = c->validation ? db::write_row_checked(w, row, schema) : db::write_row(w, row);
    if (!r) return fail(ChError::row_binary(std::move(r.error())));
  }
  return send_insert(rt, *c, *quoted, *columns, std::move(body), ack);
}

template <class Row>
Result<std::vector<Row>> ChClientQuery::fetch(ChRuntime& rt, bool first_only) {
  std::vector<std::string_view> names;
  if constexpr (db::RowType<Row>) names.assign(Row::COLUMNS.begin(), Row::COLUMNS.end());
  auto sql = QUON_TRY_MAP(render_query(sql_, detail::quoted_columns(names), values_), Error);
  auto body = QUON_TRY_MAP(client_->run(rt, sql, values_, "RowBinaryWithNamesAndTypes", nullptr), Error);
  db::RowBinaryReader r({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  auto header = QUON_TRY_MAP(detail::read_result_header(r), Error);
  std::vector<Row> out;
  auto decode_error = [](db::RowBinaryError e) { return Error(ChError::row_binary(std::move(e))); };
  if constexpr (db::RowType<Row>) {
    std::vector<db::Column> cols;
    for (const auto& c : header) cols.push_back({c.name, c.type});
    auto layout = db::RowLayout<Row>::from_header(cols, client_->validation);
    if (!layout) return std::unexpected(Error(ChError::schema_mismatch(layout.error().message())));
    while (!r.at_end()) {
      out.push_back(QUON_TRY_MAP(db::read_row<Row>(r, *layout), decode_error));
      if (first_only) break;
    }
  } else {
    static_assert(ChScalar<Row>, "fetch a row type or a single value");
    if (header.size() != 1)
      return std::unexpected(
          Error(ChError::schema_mismatch(fmt::format("{} columns in a result read as one value", header.size()))));
    if (client_->validation && !db::column_admits(header[0].type, db::FieldCodec<Row>::type))
      return std::unexpected(Error(
          ChError::schema_mismatch(fmt::format("column `{}` of type {} does not take a {}", header[0].name,
                                               header[0].type_name, db::field_type_name(db::FieldCodec<Row>::type)))));
    while (!r.at_end()) {
      Row v{};
      QUON_TRY_MAP(db::FieldCodec<Row>::read(r, v), decode_error);
      out.push_back(std::move(v));
      if (first_only) break;
    }
  }
  return out;
}

template <class Row>
Result<Row> ChClientQuery::fetch_one(ChRuntime& rt) && {
  auto rows = QUON_TRY(fetch<Row>(rt, true));
  if (rows.empty()) return std::unexpected(Error(ChError::row_not_found()));
  return std::move(rows.front());
}

template <class Row>
Result<std::vector<Row>> ChClientQuery::fetch_all(ChRuntime& rt) && {
  return fetch<Row>(rt, false);
}

}  // namespace quon::api
