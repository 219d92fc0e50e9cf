// The compact message encoding of SpanResult: one byte holding the number;
// reading any byte from 13 up is a decoding error.
#pragma once

#include <fmt/format.h>

#include "infra/codec.hpp"
#include "tracer/types/span_result.hpp"

template <>
struct quon::infra::Codec<quon::tracer::SpanResult> {
  static constexpr size_t min_size = 1;
  static void write(CodecWriter& w, quon::tracer::SpanResult v) { w.u8(quon::tracer::to_u8(v)); }
  static Result<void> read(CodecReader& r, quon::tracer::SpanResult& v) {
    auto b = QUON_TRY(r.u8());
    auto res = quon::tracer::span_result_from_u8(b);
    if (!res) return std::unexpected(Error::invalid_data(fmt::format("invalid span result {}", b)));
    v = *res;
    return {};
  }
};
