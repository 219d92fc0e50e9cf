// YAML: the reader (tokens, values, comments and templates), and the
// configuration records read from it and written back whole.
#include <string>
#include <vector>

#include "driver.hpp"
#include "env/daemon_config.hpp"
#include "env/project_config.hpp"
#include "yaml/deserializer.hpp"
#include "yaml/document.hpp"
#include "yaml/parser.hpp"

namespace quon::fuzz {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      "# The project\nproject:\n  uri: github.com/x/y  # where\n  timezone: America/Denver\n"
      "  disable_python: yes\n  public_url: \"\"\n  script: |\n    echo a\n      b\n",
      "listen:\n  web_port: {{ port }}\n  kv_port: 29120\n  extra_listen_addrs:\n    # first\n    - 10.0.0.1\n"
      "    - {{ .vpn }}\n  other: [a, {b: 'c''d'}, \"e\\u00e9\"]\n{{ trailer }}\n",
      "---\n- - a\n  - b\n- {x: 1, y: [2, 3]}\n- >-\n  folded\n  text\n\n- |+\n  kept\n\n...\n",
      "other: 1\nlisten:\n  web_port: 8080\n  extra: a\n  # again\n  extra: b\nother: 2\n",
      "- id: 1\n  # c\n  v: 007\n- id: 2\n{{ t }}\n  w: 1.5e3\n",
  };
  if (auto text = env::DaemonConfig::default_file_text()) out.push_back(*text);
  if (auto text = env::new_project_config_text(env::QuonConfig{})) out.push_back(*text);
  return out;
}

// A record read from the text is written back into its document: the writer
// may refuse (render_checked says why) but must not crash.
template <class T>
void rewrite(std::string_view text) {
  auto rich = yaml::from_text<T>(text);
  if (!rich) return;
  yaml::update_document(rich->document, rich->value, &rich->value);
  (void)yaml::render_checked(rich->document, rich->metadata);
}

void run(Input in) {
  const std::string_view text = as_text(in);
  yaml::Metadata md;
  if (auto value = yaml::parse(text, md)) (void)yaml::render_checked(*value, md);
  rewrite<env::DaemonConfig>(text);
  rewrite<env::QuonConfig>(text);
}

const Register reg({"yaml", seeds, run});

}  // namespace
}  // namespace quon::fuzz
