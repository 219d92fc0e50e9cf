/*
 * Runs a small Python script over batches of source paths and turns the lines it prints into one
 * verdict per file. Paths go to the child as arguments and come back as numbers: the script prints
 * a file's index within its batch, and the caller adds the batch's base to find the slot. Files
 * the script says nothing about keep their initial values, so silence means the file compiled
 * without a warning. A line that does not parse fails the whole call, without partial verdicts.
 */
#include "py/compile_check.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "infra/command.hpp"

namespace quon::py {
namespace {

// One line per refused file: its index in the batch, a blank, the exception
// on one line. Anything compile() raises, the import raises too. A file that
// compiles with warnings has a line of its index alone; the warnings are
// recorded, never shown.
constexpr std::string_view CHECK_SCRIPT =
    "import sys, warnings\n"
    "for i, p in enumerate(sys.argv[1:]):\n"
    "    try:\n"
    "        with open(p, 'rb') as f:\n"
    "            data = f.read()\n"
    "        with warnings.catch_warnings(record=True) as w:\n"
    "            warnings.simplefilter('always')\n"
    "            compile(data, p, 'exec', dont_inherit=True)\n"
    "    except Exception as e:\n"
    "        print(i, ' '.join(('%s: %s' % (type(e).__name__, e)).split()))\n"
    "    else:\n"
    "        if w:\n"
    "            print(i)\n";

}  // namespace

infra::Result<std::vector<std::optional<std::string>>> refused_by_interpreter(
    const std::filesystem::path& python, std::span<const std::filesystem::path> files, std::vector<bool>* warned) {
  std::vector<std::optional<std::string>> out(files.size());
  if (warned != nullptr) warned->assign(files.size(), false);
  for (size_t base = 0; base < files.size(); base += COMPILE_CHECK_BATCH) {
    // With 1002 files, n is 1000 at base 0 and 2 at base 1000; with no files no child is started.
    const size_t n = std::min(COMPILE_CHECK_BATCH, files.size() - base);
    std::vector<std::string> args{"-I", "-S", "-B", "-W", "ignore", "-c", std::string(CHECK_SCRIPT)};
    // With -c, sys.argv[0] is "-c" itself, so sys.argv[1:] starts at the first path and enumerate
    // numbers it 0.
    for (size_t i = 0; i < n; ++i) args.push_back(files[base + i].native());
    const std::string text = QUON_TRY(infra::get_command_output(python.native(), args, "/"));
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      // The npos test is needed: npos + 1 wraps to 0, and substr(0) would return the same text
      // again without end.
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
      size_t index = 0;
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), index);
      // An index of n or more would write into another batch's slot or past the end of the
      // vectors.
      if (ec != std::errc{} || index >= n) {
        return std::unexpected(infra::Error::invalid_data(fmt::format("Unexpected compile check output: {}", line)));
      }
      // For "7 SyntaxError: x" this is " SyntaxError: x"; for "7" it is empty, which marks a
      // warning.
      std::string_view message = line.substr(static_cast<size_t>(end - line.data()));
      if (message.empty()) {
        if (warned != nullptr) (*warned)[base + index] = true;
        continue;
      }
      if (message.front() == ' ') message.remove_prefix(1);
      out[base + index] = std::string(message);
    }
  }
  return out;
}

}  // namespace quon::py
