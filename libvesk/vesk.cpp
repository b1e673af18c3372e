// The C interface: each function runs its C++ counterpart and turns every
// exception into a status and a message, kept per thread in a fixed buffer so
// that reporting a failure cannot fail itself.
#include "libvesk/vesk.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libvesk/libvesk.h"

struct vesk_compressor {
  explicit vesk_compressor(int level, uint64_t blockSize) : c(level, blockSize) {}
  libvesk::StreamCompressor c;
};

struct vesk_decompressor {
  libvesk::StreamDecompressor d;
};

namespace {

thread_local char message[256];

vesk_status fail(vesk_status status, const char* msg) {
  std::snprintf(message, sizeof message, "%s", msg ? msg : "unknown failure");
  return status;
}

vesk_status statusOf(libvesk::ErrorKind kind) {
  switch (kind) {
    case libvesk::ErrorKind::DATA: return VESK_ERROR_DATA;
    case libvesk::ErrorKind::CUT: return VESK_ERROR_CUT;
    case libvesk::ErrorKind::MEMORY: return VESK_ERROR_MEMORY;
    case libvesk::ErrorKind::IO: return VESK_ERROR_IO;
    case libvesk::ErrorKind::USAGE: return VESK_ERROR_USAGE;
  }
  return VESK_ERROR_DATA;
}

// Runs call, which returns a status; any exception becomes a failure.
template <class Call>
vesk_status guard(Call call) noexcept {
  message[0] = 0;
  try {
    return call();
  } catch (const libvesk::Error& e) {
    return fail(statusOf(e.kind()), e.what());
  } catch (const std::bad_alloc&) {
    return fail(VESK_ERROR_MEMORY, "Out of memory");
  } catch (const char* msg) {  // a program's own error() may throw the text
    return fail(statusOf(libvesk::errorKind(msg)), msg);
  } catch (const std::exception& e) {
    return fail(VESK_ERROR_DATA, e.what());
  } catch (...) {
    return fail(VESK_ERROR_DATA, "unknown failure");
  }
}

// Copies a one-call result into the caller's buffer, or tells its size.
vesk_status deliver(const std::string& result, void* dst, size_t capacity, size_t* size) {
  *size = result.size();
  if (result.size() > capacity) return fail(VESK_ERROR_BUFFER, "output buffer too small");
  if (!result.empty()) std::memcpy(dst, result.data(), result.size());
  return VESK_OK;
}

double limitOf(uint64_t bytes) { return bytes == VESK_NO_LIMIT ? -1 : double(bytes); }

}  // namespace

extern "C" {

static_assert(VESK_VERSION_MAJOR == LIBVESK_VERSION_MAJOR &&
                  VESK_VERSION_MINOR == LIBVESK_VERSION_MINOR,
              "the C and C++ headers state one version");

const char* vesk_version(void) { return LIBVESK_VERSION_STRING; }

const char* vesk_error_message(void) { return message; }

const char* vesk_status_name(vesk_status status) {
  switch (status) {
    case VESK_OK: return "ok";
    case VESK_END: return "end";
    case VESK_ERROR_DATA: return "data error";
    case VESK_ERROR_MEMORY: return "memory error";
    case VESK_ERROR_IO: return "I/O error";
    case VESK_ERROR_USAGE: return "usage error";
    case VESK_ERROR_BUFFER: return "buffer too small";
    case VESK_ERROR_CUT: return "archive cut short";
  }
  return "unknown status";
}

vesk_status vesk_compress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                 size_t* dst_size, int level) {
  return guard([&] {
    if (!dst_size || (!src && src_size) || (!dst && dst_capacity))
      return fail(VESK_ERROR_USAGE, "vesk_compress_buffer: null pointer");
    return deliver(libvesk::compressBuffer(src, src_size, level), dst, dst_capacity, dst_size);
  });
}

vesk_status vesk_decompress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                   size_t* dst_size, uint64_t memory_limit) {
  return guard([&] {
    if (!dst_size || (!src && src_size) || (!dst && dst_capacity))
      return fail(VESK_ERROR_USAGE, "vesk_decompress_buffer: null pointer");
    return deliver(libvesk::decompressBuffer(src, src_size, limitOf(memory_limit)), dst,
                   dst_capacity, dst_size);
  });
}

vesk_status vesk_compressor_create(vesk_compressor** out, int level, uint64_t block_size) {
  return guard([&] {
    if (!out) return fail(VESK_ERROR_USAGE, "vesk_compressor_create: null pointer");
    *out = nullptr;
    *out = new vesk_compressor(level, block_size);
    return VESK_OK;
  });
}

vesk_status vesk_compress(vesk_compressor* c, const void* in, size_t in_size, size_t* in_used,
                          void* out, size_t out_size, size_t* out_made, int finish) {
  return guard([&] {
    if (!c || !in_used || !out_made) return fail(VESK_ERROR_USAGE, "vesk_compress: null pointer");
    *in_used = *out_made = 0;
    const char* src = static_cast<const char*>(in);
    char* dst = static_cast<char*>(out);
    size_t inLeft = in_size, outLeft = out_size;
    const bool done = c->c.compress(src, inLeft, dst, outLeft, finish != 0);
    *in_used = in_size - inLeft;
    *out_made = out_size - outLeft;
    return done ? VESK_END : VESK_OK;
  });
}

void vesk_compressor_free(vesk_compressor* c) { delete c; }

vesk_status vesk_decompressor_create(vesk_decompressor** out, uint64_t memory_limit, int verify) {
  return guard([&] {
    if (!out) return fail(VESK_ERROR_USAGE, "vesk_decompressor_create: null pointer");
    *out = nullptr;
    vesk_decompressor* d = new vesk_decompressor;
    d->d.setMemoryLimit(limitOf(memory_limit));
    d->d.setVerify(verify != 0);
    *out = d;
    return VESK_OK;
  });
}

vesk_status vesk_decompress(vesk_decompressor* d, const void* in, size_t in_size, size_t* in_used,
                            void* out, size_t out_size, size_t* out_made, int finish) {
  return guard([&] {
    if (!d || !in_used || !out_made) return fail(VESK_ERROR_USAGE, "vesk_decompress: null pointer");
    *in_used = *out_made = 0;
    const char* src = static_cast<const char*>(in);
    char* dst = static_cast<char*>(out);
    size_t inLeft = in_size, outLeft = out_size;
    bool done;
    try {
      done = d->d.decompress(src, inLeft, dst, outLeft, finish != 0);
    } catch (...) {
      *in_used = in_size - inLeft;
      *out_made = out_size - outLeft;  // written before the failure
      throw;
    }
    *in_used = in_size - inLeft;
    *out_made = out_size - outLeft;
    return done ? VESK_END : VESK_OK;
  });
}

vesk_status vesk_decompressor_position(const vesk_decompressor* d, uint64_t* blocks,
                                       uint64_t* block_end, uint64_t* taken) {
  return guard([&] {
    if (!d) return fail(VESK_ERROR_USAGE, "vesk_decompressor_position: null pointer");
    if (blocks) *blocks = d->d.blocksRead();
    if (block_end) *block_end = d->d.blockEnd();
    if (taken) *taken = d->d.inputTaken();
    return VESK_OK;
  });
}

void vesk_decompressor_free(vesk_decompressor* d) { delete d; }

}  // extern "C"
