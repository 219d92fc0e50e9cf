/*
 * Decodes source bytes through the interpreter's codec registry and turns a failure into message
 * text, so no Python exception leaves the function. Installing it hands the function to the parser
 * as its source decoder.
 */
#include "source_codecs.hpp"

#include "python.hpp"

#include "py/ast/parser.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

infra::Expected<std::string, std::string> decode_by_codec(std::string_view source, std::string_view encoding) {
  Gil gil;
  KeptError kept;
  const std::string name(encoding);
  PyRef text =
      PyRef::steal(PyUnicode_Decode(source.data(), static_cast<Py_ssize_t>(source.size()), name.c_str(), "strict"));
  if (text) {
    Py_ssize_t size = 0;
    // Text holding a lone surrogate has no UTF-8 form, so even a successful decode can fall
    // through to the error path.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return std::string(utf8, static_cast<size_t>(size));
  }
  PyErr err = PyErr::fetch();
  if (err.matches(PyExc_LookupError)) return std::unexpected("unknown encoding: " + name);
  PyRef value = err.value();
  if (value) {
    if (auto message = str_of(value.get())) return std::unexpected("(unicode error) " + *message);
  }
  PyErr_Clear();
  return std::unexpected("(unicode error) '" + name + "' codec can't decode the source");
}

void install_source_codecs() { py::ast::set_source_decoder(&decode_by_codec); }

}  // namespace quon::o3
