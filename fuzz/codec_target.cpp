// The compact codec: every message one process decodes from another (the
// hub's hellos and tunnel messages, the scheduler's and the run layer's
// messages, the session's settings), picked by the input's first byte. A
// message that decodes must encode and decode again.
#include <string>
#include <vector>

#include "driver.hpp"
#include "hub/hello.hpp"
#include "hub/tunnel_protocol.hpp"
#include "infra/codec.hpp"
#include "jobs/parallel.hpp"
#include "live/session_config.hpp"
#include "run/messages.hpp"
#include "scheduler/client.hpp"
#include "scheduler/protocol.hpp"

namespace quon::fuzz {
namespace {

// Each message type as a decoder, an encoder and a seed.
struct Kind {
  bool (*round_trip)(Input bytes);  // false: did not decode
  std::vector<uint8_t> (*seed)();
};

template <class T>
bool round_trip_member(Input bytes) {
  auto v = T::decode(bytes);
  if (!v) return false;
  if (!T::decode(v->encode())) fuzz_fail("a decoded message does not decode once encoded again");
  return true;
}

// A scheduler message read in place must agree with the owning decode: both
// fail or both succeed, and the view encodes to the same message.
template <class T, class View>
bool round_trip_with_view(Input bytes) {
  auto v = T::decode(bytes);
  auto view = View::decode(bytes);
  if (v.has_value() != view.has_value()) fuzz_fail("a message read in place and its owning decode disagree");
  if (!v) {
    if (v.error() != view.error()) fuzz_fail("a message read in place fails with another error");
    return false;
  }
  auto again = T::decode(infra::encode(*view));
  if (!again || !(*again == *v)) fuzz_fail("a message read in place does not encode to the same message");
  return round_trip_member<T>(bytes);
}

template <class T>
bool round_trip_generic(Input bytes) {
  auto v = infra::decode<T>(bytes);
  if (!v) return false;
  if (!infra::decode<T>(infra::encode(*v))) fuzz_fail("a decoded message does not decode once encoded again");
  return true;
}

bool round_trip_run_config(Input bytes) {
  infra::CodecReader r(bytes);
  auto v = live::read_run_config(r);
  if (!v) return false;
  std::vector<uint8_t> out;
  infra::CodecWriter w(out);
  live::write_run_config(*v, w);
  infra::CodecReader again(out);
  auto back = live::read_run_config(again);
  if (!back || *back != *v) fuzz_fail("the run configuration does not read back as written");
  return true;
}

template <class T>
std::vector<uint8_t> member_seed() {
  return T{}.encode();
}
template <class T>
std::vector<uint8_t> generic_seed() {
  return infra::encode(T{});
}
std::vector<uint8_t> run_config_seed() {
  std::vector<uint8_t> out;
  infra::CodecWriter w(out);
  live::write_run_config(live::RunConfig{}, w);
  return out;
}

const Kind KINDS[] = {
    {round_trip_member<hub::HelloMsg>, member_seed<hub::HelloMsg>},
    {round_trip_member<hub::DirectHello>, member_seed<hub::DirectHello>},
    {round_trip_member<hub::tunnel::Hub2TunnelMsg>, member_seed<hub::tunnel::Hub2TunnelMsg>},
    {round_trip_member<hub::tunnel::Tunnel2HubMsg>, member_seed<hub::tunnel::Tunnel2HubMsg>},
    {round_trip_with_view<scheduler::Sched2WorkerMsg, scheduler::Sched2WorkerView>,
     member_seed<scheduler::Sched2WorkerMsg>},
    {round_trip_with_view<scheduler::Worker2SchedMsg, scheduler::Worker2SchedView>,
     member_seed<scheduler::Worker2SchedMsg>},
    {round_trip_generic<jobs::ParallelSession>, generic_seed<jobs::ParallelSession>},
    {round_trip_member<scheduler::ClientHelloData>, member_seed<scheduler::ClientHelloData>},
    {round_trip_generic<run::Worker2VassalMsg>, generic_seed<run::Worker2VassalMsg>},
    {round_trip_generic<run::CoverageMsg>, generic_seed<run::CoverageMsg>},
    {round_trip_run_config, run_config_seed},
};

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(KINDS); ++i) out.push_back(char(i) + to_seed(KINDS[i].seed()));
  return out;
}

void run(Input in) {
  if (in.empty()) return;
  (void)KINDS[in[0] % std::size(KINDS)].round_trip(in.subspan(1));
}

const Register reg({"codec", seeds, run});

}  // namespace
}  // namespace quon::fuzz
