// The Python source parser: UTF-8 or PEP 263-declared source text into the
// typed tree of "py/ast/ast.hpp", the same tree CPython's `ast.parse` builds
// for the grammar of the given version (3.10 to 3.13).
//
// Before tokenizing: a UTF-8 byte-order mark is skipped; a coding cookie on
// the first two lines ("# -*- coding: latin-1 -*-") selects the encoding, and
// a source in another encoding than UTF-8 is transcoded (by iconv, or by the
// decoder `set_source_decoder` installed), so the tree's ranges
// then refer to the UTF-8 text that `Tree::source()` returns; invalid UTF-8 is
// an error naming its offset.
//
// A source the interpreter rejects is a syntax error with a byte range and a
// message (the interpreter's own words where they are easy to match), never a
// partial tree. Nesting that could exhaust the stack is refused with an error:
// 200 open brackets, 100 indentation levels, 1000 nested expressions. Chains
// of operators of any length are built in loops.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "infra/result.hpp"
#include "py/ast/ast.hpp"
#include "py/ast/error.hpp"
#include "py/ast/tokenizer.hpp"

namespace quon::py::ast {

/// The name under which this parser reports itself (for code-tree dumps).
inline constexpr std::string_view PARSER_NAME = "quon-python";

/// Parses whole modules; keeps its token and scratch buffers between calls.
/// Not thread-safe: one per thread.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  /// Parses `source` as a module. The tree holds its own copy of the source.
  infra::Expected<Tree, Error> parse_module(std::string_view source, Version version = {});
  /// Parses `text`, already decoded (as `decode_source` gives it): a coding
  /// declaration in it is not applied again, as the interpreter compiles a
  /// str. A leading byte-order mark is skipped.
  infra::Expected<Tree, Error> parse_text(std::string_view text, Version version = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The source text of a module file: `source` decoded into UTF-8 by its
/// declared encoding (a coding declaration on one of its first two lines, or
/// UTF-8), without the byte-order mark; line and column positions in it are
/// the interpreter's. An undecodable source, an unknown encoding or a
/// byte-order mark with another declared encoding is the syntax error the
/// interpreter reports.
infra::Expected<std::string, Error> decode_source(std::string_view source);

/// Decodes `source` from `encoding` (a name the interpreter's codec registry
/// is asked for) into UTF-8: the text, or the message of the interpreter's
/// error ("unknown encoding: x", "(unicode error) ..."). Called from any
/// thread.
using SourceDecoder = infra::Expected<std::string, std::string> (*)(std::string_view source, std::string_view encoding);

/// Makes `decoder` decode, for the whole process, every source whose declared
/// encoding is not UTF-8, in place of iconv; null restores iconv. Inside an
/// interpreter the extension installs the interpreter's own codecs, so the
/// analysis reads the text the interpreter compiles, in every encoding it
/// knows (iconv lacks some of them and maps others differently: its
/// SHIFT_JIS reads a backslash as a yen sign).
void set_source_decoder(SourceDecoder decoder);

/// Parses with a parser of its own.
infra::Expected<Tree, Error> parse_module(std::string_view source, Version version = {});

}  // namespace quon::py::ast
