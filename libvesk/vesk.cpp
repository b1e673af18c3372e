// The C interface: each function runs its C++ counterpart and turns every
// exception into a status and a message, kept per thread in a fixed buffer so
// that reporting a failure cannot fail itself.
#include "libvesk/vesk.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libvesk/libvesk.h"

// The C side holds only a pointer to this. The coder is a member, so it is built by new and
// destroyed by delete together with its handle.
struct vesk_compressor {
  explicit vesk_compressor(int level, uint64_t blockSize) : c(level, blockSize) {}
  libvesk::StreamCompressor c;
};

// Takes no settings when built; vesk_decompressor_create applies the memory limit and the verify
// flag before the caller gets the pointer.
struct vesk_decompressor {
  libvesk::StreamDecompressor d;
};

// Owns the result of a finished walk. Segment strings handed out by vesk_block_list_segment point
// into it, so blocks must not change once the list has been given to the caller.
struct vesk_block_list {
  std::vector<libvesk::BlockInfo> blocks;
};

namespace {

// One buffer per thread, emptied by guard at the start of each guarded call and filled by fail. It
// holds 255 characters and the terminator.
thread_local char message[256];

// Hands the status back so that a caller can record the text and return in one statement. snprintf
// cuts longer text and still terminates it; the "%s" keeps percent signs in msg from being read as
// a format.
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
  // Reached only by a value outside the listed kinds, which is then reported as a data error.
  return VESK_ERROR_DATA;
}

// Runs call, which returns a status; any exception becomes a failure.
template <class Call>
vesk_status guard(Call call) noexcept {
  // Cleared before the call runs, so after a success the message is empty, and a usage failure
  // recorded inside call survives.
  message[0] = 0;
  try {
    return call();
  } catch (const libvesk::Error& e) {
    return fail(statusOf(e.kind()), e.what());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler has to stand before that one, or
    // running out of memory would be reported as a data error. The fixed text needs no allocation.
    return fail(VESK_ERROR_MEMORY, "Out of memory");
  } catch (const char* msg) {  // a program's own error() may throw the text
    // A thrown string carries no kind, so the kind is worked out from the text itself.
    return fail(statusOf(libvesk::errorKind(msg)), msg);
  } catch (const std::exception& e) {
    return fail(VESK_ERROR_DATA, e.what());
  } catch (...) {
    return fail(VESK_ERROR_DATA, "unknown failure");
  }
}

// A one-call result of size bytes for a buffer of capacity.
vesk_status deliver(size_t made, size_t capacity, size_t* size) {
  *size = made;
  // The size is stored before this test, so a caller whose buffer was too small learns what to
  // allocate: with 300 bytes made and a capacity of 200, *size is 300 and the status is
  // VESK_ERROR_BUFFER.
  if (made > capacity) return fail(VESK_ERROR_BUFFER, "output buffer too small");
  return VESK_OK;
}

// The C interface marks "no limit" with the largest uint64_t, the C++ one takes -1. Other limits
// become a double, exact up to 2^53 bytes and rounded to a nearby value above that.
double limitOf(uint64_t bytes) { return bytes == VESK_NO_LIMIT ? -1 : double(bytes); }

}  // namespace

extern "C" {

static_assert(VESK_VERSION_MAJOR == LIBVESK_VERSION_MAJOR &&
                  VESK_VERSION_MINOR == LIBVESK_VERSION_MINOR,
              "the C and C++ headers state one version");

const char* vesk_version(void) { return LIBVESK_VERSION_STRING; }

// Does not go through guard, which would wipe the very message being asked for. The pointer is the
// same for all calls on a thread; only the text behind it changes.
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
    // A null pointer is accepted for an empty range only: src may be null when src_size is 0, and
    // dst when dst_capacity is 0, which lets a caller ask for the size alone.
    if (!dst_size || (!src && src_size) || (!dst && dst_capacity))
      return fail(VESK_ERROR_USAGE, "vesk_compress_buffer: null pointer");
    return deliver(libvesk::compressBuffer(src, src_size, dst, dst_capacity, level), dst_capacity,
                   dst_size);
  });
}

vesk_status vesk_decompress_buffer(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                                   size_t* dst_size, uint64_t memory_limit) {
  return guard([&] {
    if (!dst_size || (!src && src_size) || (!dst && dst_capacity))
      return fail(VESK_ERROR_USAGE, "vesk_decompress_buffer: null pointer");
    // The decoding is an argument of deliver and so finishes first; if it throws, *dst_size is
    // left as it was.
    return deliver(
        libvesk::decompressBuffer(src, src_size, dst, dst_capacity, limitOf(memory_limit)),
        dst_capacity, dst_size);
  });
}

int vesk_levels(void) { return libvesk::builtinLevels(); }

vesk_status vesk_memory_for_level(int level, uint64_t* bytes) {
  return guard([&] {
    if (!bytes) return fail(VESK_ERROR_USAGE, "vesk_memory_for_level: null pointer");
    *bytes = uint64_t(libvesk::builtinMemory(level));
    return VESK_OK;
  });
}

vesk_status vesk_compress_bound(int level, uint64_t src_size, uint64_t block_size,
                                uint64_t* bound) {
  return guard([&] {
    if (!bound) return fail(VESK_ERROR_USAGE, "vesk_compress_bound: null pointer");
    *bound = libvesk::compressBound(level, src_size, block_size);
    return VESK_OK;
  });
}

vesk_status vesk_decompressed_size(const void* src, size_t src_size, uint64_t* size) {
  return guard([&] {
    if (!size || (!src && src_size))
      return fail(VESK_ERROR_USAGE, "vesk_decompressed_size: null pointer");
    // Any negative length means that the size is not known. Zero is a known size and is passed on
    // as 0.
    const int64_t n = libvesk::decompressedSize(src, src_size);
    *size = n < 0 ? VESK_SIZE_UNKNOWN : uint64_t(n);
    return VESK_OK;
  });
}

vesk_status vesk_list_blocks(const void* src, size_t src_size, vesk_block_list** out,
                             size_t* count) {
  return guard([&] {
    if (!out || !count || (!src && src_size))
      return fail(VESK_ERROR_USAGE, "vesk_list_blocks: null pointer");
    *out = nullptr;
    *count = 0;
    // Kept in a local pointer until the walk succeeds, so on failure the caller sees the null and
    // zero set above and has nothing to free.
    vesk_block_list* list = new vesk_block_list;
    try {
      list->blocks = libvesk::listBlocks(src, src_size);
    } catch (...) {
      delete list;
      // Passes the same exception on to guard, which picks the status and message.
      throw;
    }
    *out = list;
    *count = list->blocks.size();
    return VESK_OK;
  });
}

vesk_status vesk_block_list_get(const vesk_block_list* list, size_t i, vesk_block_info* info) {
  return guard([&] {
    if (!list || !info) return fail(VESK_ERROR_USAGE, "vesk_block_list_get: null pointer");
    // The index is unsigned, so a negative number converted by the caller becomes huge and is
    // refused here too.
    if (i >= list->blocks.size())
      return fail(VESK_ERROR_USAGE, "vesk_block_list_get: no such block");
    const libvesk::BlockInfo& b = list->blocks[i];
    info->offset = b.offset;
    info->size = b.size;
    info->level = b.level;
    info->memory = uint64_t(b.memory);
    info->segments = b.segments.size();
    return VESK_OK;
  });
}

vesk_status vesk_block_list_segment(const vesk_block_list* list, size_t i, size_t j,
                                    vesk_segment_info* info) {
  return guard([&] {
    if (!list || !info) return fail(VESK_ERROR_USAGE, "vesk_block_list_segment: null pointer");
    // The block index is tested first; the right-hand side reads blocks[i] and is evaluated only
    // when i is in range.
    if (i >= list->blocks.size() || j >= list->blocks[i].segments.size())
      return fail(VESK_ERROR_USAGE, "vesk_block_list_segment: no such segment");
    const libvesk::SegmentInfo& s = list->blocks[i].segments[j];
    // Borrowed pointers, not copies: they dangle once vesk_block_list_free has run.
    info->name = s.name.c_str();
    info->comment = s.comment.c_str();
    info->length = s.length;
    info->has_checksum = s.hasChecksum;
    // Without a stored checksum the caller gets 20 zero bytes rather than whatever its struct held
    // before.
    std::memset(info->checksum, 0, sizeof info->checksum);
    if (s.hasChecksum) std::memcpy(info->checksum, s.checksum.data(), sizeof info->checksum);
    return VESK_OK;
  });
}

void vesk_block_list_free(vesk_block_list* list) { delete list; }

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
    // The coder counts these two down as it works, and the difference is what was used: 1000 bytes
    // given and 200 left makes *in_used 800.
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
    // Caught here only to record the counts. guard sees the exception after these locals are gone,
    // and without this step *out_made would stay 0 although bytes had already been written to out.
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
    // Each output is optional, so a caller can ask for one figure and pass null for the others.
    if (blocks) *blocks = d->d.blocksRead();
    if (block_end) *block_end = d->d.blockEnd();
    if (taken) *taken = d->d.inputTaken();
    return VESK_OK;
  });
}

void vesk_decompressor_free(vesk_decompressor* d) { delete d; }

}  // extern "C"
