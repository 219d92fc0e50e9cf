// RowBinary: result bodies in RowBinaryWithNamesAndTypes (the header, every
// column's type name, rows skipped by type and read into the result store's
// row types), DESCRIBE results, and column type names on their own (an input
// starting with "T"), which must print back to the same type.
#include <string>
#include <utility>
#include <vector>

#include "api/ch_format.hpp"
#include "db/job_status.hpp"
#include "db/log_row.hpp"
#include "db/resource.hpp"
#include "db/row_codec.hpp"
#include "db/span.hpp"
#include "db/sub_span.hpp"
#include "driver.hpp"

namespace quon::fuzz {
namespace {

// A body with the header of `Row`'s columns and `rows` copies of `row`.
template <class Row>
std::string body_of(const Row& row, int rows) {
  constexpr size_t N = db::row_width<Row>;
  constexpr auto types = db::detail::field_types<Row>(std::make_index_sequence<N>());
  std::vector<api::ChColumn> columns;
  for (size_t i = 0; i < N; ++i) {
    std::string type_name(db::field_type_name(types[i]));
    columns.push_back({std::string(Row::COLUMNS[i]), type_name, *db::ColumnType::parse(type_name), ""});
  }
  std::vector<uint8_t> out;
  db::RowBinaryWriter w(out);
  api::write_header(w, columns);
  for (int i = 0; i < rows; ++i) (void)db::write_row(w, row);
  return to_seed(out);
}

std::vector<std::string> seeds() {
  db::JobStatus job;
  job.branch = "main";
  job.error = "failed";
  db::Span span;
  span.name = "tests/test_a.py::test_one";
  span.attribs = {{"k", "v"}};
  return {
      body_of(job, 2),
      body_of(span, 1),
      body_of(db::Log{}, 1),
      body_of(db::Resource{}, 1),
      body_of(db::SubSpan{}, 3),
      "TMap(LowCardinality(String), Array(Nullable(DateTime64(9, 'UTC'))))",
      "TEnum8('a' = 1, 'b''c' = -2)",
      "TTuple(UInt8, FixedString(16))",
  };
}

template <class Row>
void read_rows(db::RowBinaryReader r, std::span<const db::Column> header) {
  auto layout = db::RowLayout<Row>::from_header(header);
  if (!layout) return;
  while (!r.at_end()) {
    if (!db::read_row<Row>(r, *layout)) return;
  }
}

void check_type_prints_back(const db::ColumnType& type) {
  const std::string text = type.to_string();
  auto again = db::ColumnType::parse(text);
  if (!again || *again != type) fuzz_fail("a column type does not read back from its printed name: " + text);
}

void run(Input in) {
  if (!in.empty() && in[0] == 'T') {
    if (auto type = db::ColumnType::parse(as_text(in.subspan(1)))) check_type_prints_back(*type);
    return;
  }
  (void)api::parse_describe(in);
  db::RowBinaryReader r(in);
  auto header = api::read_header(r);
  if (!header) return;
  std::vector<db::Column> columns;
  for (const api::ChColumn& c : *header) {
    check_type_prints_back(c.type);
    columns.push_back({c.name, c.type});
  }
  db::RowBinaryReader skipper = r;
  while (!skipper.at_end() && !columns.empty()) {
    bool ok = true;
    for (const db::Column& c : columns) ok = ok && skipper.skip(c.type).has_value();
    if (!ok) break;
  }
  read_rows<db::JobStatus>(r, columns);
  read_rows<db::Span>(r, columns);
  read_rows<db::Log>(r, columns);
  read_rows<db::Resource>(r, columns);
  read_rows<db::SubSpan>(r, columns);
}

const Register reg({"rowbinary", seeds, run});

}  // namespace
}  // namespace quon::fuzz
