/*
 * Names the queue kinds for printing and keeps a definition's latest error text, which an empty
 * text does not erase.
 */
#include "jobs/task.hpp"

namespace quon::jobs {

std::string_view queue_id_name(QueueId q) {
  switch (q) {
    case QueueId::NodeExclusive: return "NodeExclusive";
    case QueueId::MainOnly: return "MainOnly";
    case QueueId::Regular: return "Regular";
  }
  return "?";
}

void TaskDef::update_error(std::string_view text) {
  if (!text.empty()) error = std::string(text);
}

}  // namespace quon::jobs
