/* container.h - a first look at a handed-over chunk before decoding.
 *
 * The decoder libraries read on past a cut-off file or garbage and give a
 * few pictures or none without saying why. These checks name the fault
 * plainly: an empty file, garbage where the container's structure should
 * be, a chunk cut short. They walk only the container's framing (transport
 * packets, FLV tags, MP4 boxes), never the payload. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace extractor {

enum class Container { Ts, Flv, Mp4 };

/* The container a hand-off name stands for: ".ts", ".flv", else fragmented MP4. */
Container containerOf(const std::string &path);

/* Empty when the framing is whole; else the fault, e.g. "truncated chunk: ...". */
std::string checkContainer(Container kind, const uint8_t *data, size_t size);

} // namespace extractor
