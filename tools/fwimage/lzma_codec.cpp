// LZMA "alone" data through liblzma's raw LZMA1 coder: the 13-byte header
// is read and written here, so that the uncompressed size is always known
// and stored, and the end marker is optional when reading and never written.
#include <lzma.h>

#include <limits>

#include "fwimage.h"

namespace fwimage {
namespace {

constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();
// Above this the header's size is taken for damage, not a payload.
constexpr uint64_t kMaxPayload = 256u << 20;
constexpr uint32_t kLc = 3, kLp = 0, kPb = 2;

bool Fail(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

// Runs the coder over all of in, into out (grown as needed up to limit).
lzma_ret Run(lzma_stream *strm, const uint8_t *in, size_t in_size, std::vector<uint8_t> *out, uint64_t limit) {
  strm->next_in = in;
  strm->avail_in = in_size;
  size_t used = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    if (used == out->size()) {
      if (out->size() >= limit) return LZMA_BUF_ERROR;
      out->resize(std::min<uint64_t>(limit, std::max<size_t>(out->size() * 2, 1u << 16)));
    }
    strm->next_out = out->data() + used;
    strm->avail_out = out->size() - used;
    ret = lzma_code(strm, LZMA_FINISH);
    used = out->size() - strm->avail_out;
  }
  out->resize(used);
  return ret;
}

}  // namespace

bool LzmaDecompress(const uint8_t *data, size_t size, std::vector<uint8_t> *out, std::string *error) {
  if (size < kLzmaHeaderSize) return Fail(error, "LZMA data shorter than its 13-byte header");
  uint32_t props = data[0];
  if (props >= 9 * 5 * 5) return Fail(error, "LZMA properties byte out of range");
  lzma_options_lzma opt{};
  opt.lc = props % 9;
  opt.lp = props / 9 % 5;
  opt.pb = props / 45;
  opt.dict_size = data[1] | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  uint64_t usize = 0;
  for (int i = 0; i < 8; ++i) usize |= uint64_t{data[5 + i]} << (8 * i);
  if (usize != kUnknownSize && usize > kMaxPayload) return Fail(error, "LZMA header gives an implausible size");
  if (opt.dict_size < LZMA_DICT_SIZE_MIN) opt.dict_size = LZMA_DICT_SIZE_MIN;
  opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  opt.ext_size_low = static_cast<uint32_t>(usize);
  opt.ext_size_high = static_cast<uint32_t>(usize >> 32);

  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return Fail(error, "LZMA properties not accepted by the decoder");
  std::vector<uint8_t> result;
  if (usize != kUnknownSize) result.resize(usize);
  lzma_ret ret = Run(&strm, data + kLzmaHeaderSize, size - kLzmaHeaderSize, &result,
                     usize != kUnknownSize ? usize : kMaxPayload);
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) return Fail(error, "LZMA data does not decode (liblzma error " + std::to_string(ret) + ")");
  if (usize != kUnknownSize && result.size() != usize)
    return Fail(error, "LZMA data decodes to fewer bytes than its header says");
  *out = std::move(result);
  return true;
}

bool LzmaCompress(const std::vector<uint8_t> &payload, uint32_t preset, std::vector<uint8_t> *out,
                  std::string *error) {
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, preset) != 0) return Fail(error, "unknown LZMA preset " + std::to_string(preset));
  opt.lc = kLc, opt.lp = kLp, opt.pb = kPb;
  opt.ext_flags = 0;  // no end marker: the header carries the size
  opt.ext_size_low = opt.ext_size_high = 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return Fail(error, "the LZMA encoder did not start");
  std::vector<uint8_t> stream(payload.size() / 2 + 4096);
  lzma_ret ret = Run(&strm, payload.data(), payload.size(), &stream, kMaxPayload * 2);
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) return Fail(error, "the LZMA encoder failed (liblzma error " + std::to_string(ret) + ")");

  std::vector<uint8_t> result(kLzmaHeaderSize);
  result[0] = static_cast<uint8_t>((kPb * 5 + kLp) * 9 + kLc);
  for (int i = 0; i < 4; ++i) result[1 + i] = static_cast<uint8_t>(opt.dict_size >> (8 * i));
  uint64_t usize = payload.size();
  for (int i = 0; i < 8; ++i) result[5 + i] = static_cast<uint8_t>(usize >> (8 * i));
  result.insert(result.end(), stream.begin(), stream.end());
  *out = std::move(result);
  return true;
}

}  // namespace fwimage
