/* codec.h - the compression codec of packed archive members.
 *
 * LZ77 over a 21903-byte circular window; literals, copy codes and the end
 * code are coded with an adaptive Huffman tree of 629 leaves that both sides
 * evolve in step, copy distances follow as raw extra bits. Device archives
 * were packed by this exact coder, so the packer's choices (hash lists,
 * search depths, sorted-list mode, one-symbol lookahead) are part of the
 * format: changing any of them changes the bytes produced.
 *
 * Every call builds its own model and window, so calls are independent.
 * Failures are results, never a process exit. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace flarc {

enum class CodecStatus {
    Ok,
    Truncated,   /* input ended before the end code */
    NoMemory,
    ReadError,
    WriteError,
    OutputLimit, /* the stream produces more than the caller allows */
};

const char *codec_status_text(CodecStatus status);

/* In-memory forms. codec_unpack stops with OutputLimit once more than
 * max_out bytes would be produced; out holds what was produced so far. */
CodecStatus codec_pack(std::span<const uint8_t> in, std::vector<uint8_t> &out);
CodecStatus codec_unpack(std::span<const uint8_t> in, std::vector<uint8_t> &out,
                         uint64_t max_out = UINT64_MAX);

/* File to file. Counters (may be null) are reset first, then hold the bytes
 * consumed and produced. Result 1 on success, 0 on failure; opening
 * failures and a truncated stream are reported as messages. */
int unpack_file(const char *in_path, const char *out_path, size_t *bytes_read,
                size_t *bytes_written);
int pack_file(const char *in_path, const char *out_path, size_t *bytes_read,
              size_t *bytes_written);

/* unpack_file that stops once the output exceeds max_out bytes: the result
 * is then true with the written counter at max_out + 1, so a corrupt member
 * cannot fill a disk and still fails the caller's size test. false where
 * unpack_file gives 0. */
bool unpack_file_limited(const char *in_path, const char *out_path, size_t *bytes_read,
                        size_t *bytes_written, uint64_t max_out);

} // namespace flarc
