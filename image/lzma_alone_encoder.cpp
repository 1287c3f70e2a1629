/*
 * Compresses a block of memory into one LZMA-alone stream. lzma_alone_encode checks the settings,
 * writes the header itself and then runs the SDK encoder, which pulls input and pushes output
 * through the small callback objects here. Both header and compressed data land in the same
 * vector, so the header has to be complete before encoding starts. SDK result codes become an
 * lzma_alone_error once the encoder has been destroyed.
 */
#include "image/lzma_alone_encoder.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "LzmaEnc.h"
}

namespace {

constexpr uint32_t smallest_dictionary = 1u << 12;
constexpr uint32_t largest_dictionary = 1u << 30;

void* allocate(ISzAllocPtr, size_t size) { return std::malloc(size); }
void release(ISzAllocPtr, void* address) { std::free(address); }
const ISzAlloc heap_allocator = {allocate, release};

// Each stream object starts with the SDK's interface record, so the SDK's
// pointer to that record is also a pointer to the whole object.
struct memory_input {
  ISeqInStream interface;
  const uint8_t* next;
  std::size_t left;
};

// Hands over at most what is left and reports the amount through size. Once the input is used up
// that amount is 0, which the SDK takes as the end of the stream.
SRes read_input(ISeqInStreamPtr stream, void* buffer, size_t* size) {
  auto* input = reinterpret_cast<memory_input*>(const_cast<ISeqInStream*>(stream));
  const std::size_t taken = *size < input->left ? *size : input->left;
  if (taken > 0) std::memcpy(buffer, input->next, taken);
  input->next += taken;
  input->left -= taken;
  *size = taken;
  return SZ_OK;
}

struct vector_output {
  ISeqOutStream interface;
  std::vector<uint8_t>* bytes;
};

// The SDK treats a return value smaller than size as a write error, so the full size is returned
// after the append.
size_t write_output(ISeqOutStreamPtr stream, const void* buffer, size_t size) {
  auto* output = reinterpret_cast<vector_output*>(const_cast<ISeqOutStream*>(stream));
  const auto* first = static_cast<const uint8_t*>(buffer);
  output->bytes->insert(output->bytes->end(), first, first + size);
  return size;
}

struct progress_report {
  ICompressProgress interface;
  const std::function<void(uint64_t, uint64_t)>* callback;
};

SRes report_progress(ICompressProgressPtr progress, UInt64 bytes_in,
                     UInt64 bytes_out) {
  auto* report = reinterpret_cast<progress_report*>(
      const_cast<ICompressProgress*>(progress));
  (*report->callback)(bytes_in, bytes_out);
  return SZ_OK;
}

// Runs before anything is narrowed or written. With these bounds the largest properties byte is (4
// * 5 + 4) * 9 + 8 = 224, so it fits in eight bits.
void check(const lzma_alone_settings& settings) {
  if (settings.lc > 8 || settings.lp > 4 || settings.pb > 4) {
    throw lzma_alone_error("lc must be 0 to 8, lp and pb 0 to 4 (got lc " +
                           std::to_string(settings.lc) + ", lp " +
                           std::to_string(settings.lp) + ", pb " +
                           std::to_string(settings.pb) + ")");
  }
  if (settings.dictionary_size < smallest_dictionary ||
      settings.dictionary_size > largest_dictionary) {
    throw lzma_alone_error("dictionary size must be 4096 to 1073741824 bytes (got " +
                           std::to_string(settings.dictionary_size) + ")");
  }
}

// The encoder's strongest settings: the optimal parser, the longest fast-byte
// run and a four-byte binary tree searched without a depth cut-off (a kernel
// takes seconds either way).
CLzmaEncProps smallest_stream_properties(const lzma_alone_settings& settings,
                                         std::size_t input_size) {
  CLzmaEncProps properties;
  LzmaEncProps_Init(&properties);
  // The level supplies defaults just for fields still unset, so the explicit values below take
  // precedence over it.
  properties.level = 9;
  properties.dictSize = lzma_alone_dictionary_size(settings.dictionary_size, input_size);
  properties.reduceSize = input_size;
  properties.lc = static_cast<int>(settings.lc);
  properties.lp = static_cast<int>(settings.lp);
  properties.pb = static_cast<int>(settings.pb);
  properties.algo = 1;
  properties.fb = 273;
  properties.btMode = 1;
  properties.numHashBytes = 4;
  properties.mc = 1u << 30;
  properties.writeEndMark = settings.end_marker ? 1 : 0;
  properties.numThreads = 1;
  return properties;
}

// Least significant byte first: 4096 with a count of 4 becomes 00 10 00 00. Bits above the count
// are dropped.
void put_little_endian(std::vector<uint8_t>& bytes, uint64_t value,
                       unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

const char* name_of_result(SRes result) {
  switch (result) {
    case SZ_ERROR_MEM: return "out of memory";
    case SZ_ERROR_PARAM: return "settings refused";
    case SZ_ERROR_WRITE: return "output refused";
    case SZ_ERROR_PROGRESS: return "stopped by the progress callback";
    default: return "failed";
  }
}

}  // namespace

// lc 3, lp 0, pb 2 give (2 * 5 + 0) * 9 + 3 = 93. The ranges are not checked here; values beyond
// them would produce a byte that splits differently.
uint8_t lzma_alone_properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) {
  return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

// A dictionary larger than the input gains nothing, so it shrinks to the input size but not below
// 4096. Asked for 8388608, an input of 1000000 bytes gives 1000000, one of 100 bytes gives 4096,
// and one of 9000000 keeps 8388608.
uint32_t lzma_alone_dictionary_size(uint32_t asked, std::size_t input_size) {
  if (input_size >= asked) return asked;
  return input_size > smallest_dictionary ? static_cast<uint32_t>(input_size)
                                          : smallest_dictionary;
}

std::vector<uint8_t> lzma_alone_encode(const uint8_t* data, std::size_t size,
                                       const lzma_alone_settings& settings) {
  check(settings);
  const CLzmaEncProps properties = smallest_stream_properties(settings, size);

  std::vector<uint8_t> stream;
  // Just an estimate to save reallocations; the vector still grows if the output is longer.
  stream.reserve(lzma_alone_header_size + size / 2 + 64);
  stream.push_back(lzma_alone_properties_byte(settings.lc, settings.lp, settings.pb));
  // Uses the same dictSize that the encoder is given, so the header and the compressed data agree
  // on the dictionary.
  put_little_endian(stream, properties.dictSize, 4);
  // A header_size in the settings replaces the real length in the header alone; the encoder still
  // receives size.
  put_little_endian(stream, settings.header_size.value_or(size), 8);

  CLzmaEncHandle encoder = LzmaEnc_Create(&heap_allocator);
  if (encoder == nullptr) throw lzma_alone_error("LZMA encoder: out of memory");

  SRes result = LzmaEnc_SetProps(encoder, &properties);
  if (result == SZ_OK) {
    // Sizes the match finder's hash table to the input as well.
    LzmaEnc_SetDataSize(encoder, size);
    memory_input input{{read_input}, data, size};
    vector_output output{{write_output}, &stream};
    progress_report report{{report_progress}, &settings.progress};
    // An empty std::function throws when called, so without a callback the encoder gets a null
    // progress pointer. The three stream objects live on this stack frame and have to outlast this
    // call.
    result = LzmaEnc_Encode(encoder, &output.interface, &input.interface,
                            settings.progress ? &report.interface : nullptr,
                            &heap_allocator, &heap_allocator);
  }
  // Destroyed before the result is examined, so the throw below does not leak the encoder.
  LzmaEnc_Destroy(encoder, &heap_allocator, &heap_allocator);
  if (result != SZ_OK) {
    throw lzma_alone_error(std::string("LZMA encoder: ") + name_of_result(result));
  }
  return stream;
}
