/* vesk.h: the C interface of libvesk, for C programs and for other languages'
 * bindings. It is C99 and part of the same library as the C++ interface
 * (libvesk.h), over which it is a thin layer.
 *
 * It holds one-call functions over whole buffers and streaming objects in both
 * directions that take input in chunks of any size and give output into the
 * caller's buffer. The archives are those of the C++ interface, byte for byte.
 *
 * Errors: every call returns a vesk_status; a negative one is a failure, and
 * vesk_error_message() gives its message. No C++ exception ever leaves these
 * functions. A stream object that failed keeps failing with the same status.
 *
 * Threads: nothing here is shared between threads unless the caller shares
 * it, and nothing is locked. The one-call functions may run on any number of
 * threads at once. A stream object is used by one thread at a time (it may move
 * between threads between calls). vesk_error_message() is per thread.
 */
#ifndef LIBVESK_VESK_H
#define LIBVESK_VESK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the functions that the shared library exports. */
#ifndef VESK_API
#define VESK_API __attribute__((visibility("default")))
#endif

typedef enum vesk_status {
  VESK_OK = 0,            /* progress; call again with more input or more output room */
  VESK_END = 1,           /* the stream is complete and all its output handed out */
  VESK_ERROR_DATA = -1,   /* damaged or unsupported archive, checksum mismatch */
  VESK_ERROR_MEMORY = -2, /* memory could not be had, or a block needs more than the limit */
  VESK_ERROR_IO = -3,     /* a stream failed (not raised by this interface's own calls) */
  VESK_ERROR_USAGE = -4,  /* a call against its rules: bad level, null pointer, order */
  VESK_ERROR_BUFFER = -5, /* a one-call function's output buffer is too small */
  VESK_ERROR_CUT = -6     /* the archive ends inside a block: the rest of it is missing */
} vesk_status;

/* Memory limit meaning none. */
#define VESK_NO_LIMIT UINT64_MAX

/* The version of this header: MAJOR.MINOR, and the same as text. */
#define VESK_VERSION_MAJOR 0
#define VESK_VERSION_MINOR 5
#define VESK_VERSION_STRING "0.05"

/* The library's version as text, e.g. "0.05": VESK_VERSION_STRING of the
 * header it was built with. */
VESK_API const char* vesk_version(void);

/* The message of the last failure of a call on this thread ("" if none). It
 * stays valid until the next call of this interface on the same thread. */
VESK_API const char* vesk_error_message(void);

/* A short name of a status, e.g. "data error". */
VESK_API const char* vesk_status_name(vesk_status status);

/* Size unknown (vesk_decompressed_size). */
#define VESK_SIZE_UNKNOWN UINT64_MAX

/* The built-in levels are 1..vesk_levels(). */
VESK_API int vesk_levels(void);

/* Into *bytes: the memory a block of built-in level `level` needs to be
 * coded (the figure vesk_block_info.memory gives for such a block). */
VESK_API vesk_status vesk_memory_for_level(int level, uint64_t* bytes);

/* Into *bound: the largest archive that vesk_compress_buffer, or a
 * vesk_compressor with this block_size, can make of src_size bytes at level:
 * a dst_capacity of *bound always suffices. It is the coder's worst case,
 * which the format does not cap (about 16.2 bytes per input byte; real data
 * take a fraction of one). UINT64_MAX when it does not fit. */
VESK_API vesk_status vesk_compress_bound(int level, uint64_t src_size, uint64_t block_size,
                                         uint64_t* bound);

/* Compresses src[0..src_size) at a built-in level (from 1 up to the
 * library's highest; any other is refused) into one block (with the data's
 * SHA-1) in dst[0..dst_capacity), coding once. On VESK_OK *dst_size is
 * the archive's size; on VESK_ERROR_BUFFER it is the size needed (dst then
 * holds a useless beginning). src may be NULL when src_size is 0. */
VESK_API vesk_status vesk_compress_buffer(const void* src, size_t src_size, void* dst,
                                          size_t dst_capacity, size_t* dst_size, int level);

/* Decompresses the archive src[0..src_size) into dst[0..dst_capacity),
 * decoding once and checking every stored SHA-1; refuses a block whose model
 * needs more than memory_limit bytes (VESK_NO_LIMIT: none). On VESK_OK
 * *dst_size is the data's size; on VESK_ERROR_BUFFER the size needed (see
 * vesk_decompressed_size for learning it without decoding). A cut archive
 * fails with VESK_ERROR_CUT. */
VESK_API vesk_status vesk_decompress_buffer(const void* src, size_t src_size, void* dst,
                                            size_t dst_capacity, size_t* dst_size,
                                            uint64_t memory_limit);

/* Into *size: the bytes the archive src[0..src_size) decompresses to, as the
 * lengths its segments state add up, without decoding; VESK_SIZE_UNKNOWN when
 * some segment states none (those of vesk_compress_buffer and of the
 * compressor objects, for one). Fails as a block walk fails. */
VESK_API vesk_status vesk_decompressed_size(const void* src, size_t src_size, uint64_t* size);

/* The blocks of an archive, found without decoding: the bytes offset ..
 * offset + size - 1 hold the block (and what stood before it since the
 * previous block) and form an archive of their own. */
typedef struct vesk_block_info {
  uint64_t offset; /* where the search for it began: 0, or one past the previous block */
  uint64_t size;   /* bytes from offset to its end-of-block byte, included */
  int level;       /* the built-in level of its model, 0 for another model */
  uint64_t memory; /* bytes its model needs to decode */
  size_t segments; /* segments it holds */
} vesk_block_info;

typedef struct vesk_segment_info {
  const char* name;    /* as stored, NUL-terminated ("" for none) */
  const char* comment; /* as stored, NUL-terminated */
  int64_t length;      /* the length the comment states ("LEN", "LEN+OFFSET"), -1 for none */
  int has_checksum;    /* non-zero: checksum holds the stored SHA-1 */
  unsigned char checksum[20];
} vesk_segment_info;

typedef struct vesk_block_list vesk_block_list;

/* Walks the archive src[0..src_size) into *out (NULL on failure), *count
 * blocks. Each block's model description is read and checked and its coded
 * data passed over (damage inside coded data is not seen); a piece of a stored
 * item out of its place fails the walk. */
VESK_API vesk_status vesk_list_blocks(const void* src, size_t src_size, vesk_block_list** out,
                                      size_t* count);

/* Block i (from 0) of a list. */
VESK_API vesk_status vesk_block_list_get(const vesk_block_list* list, size_t i,
                                         vesk_block_info* info);

/* Segment j of block i; its strings live as long as the list. */
VESK_API vesk_status vesk_block_list_segment(const vesk_block_list* list, size_t i, size_t j,
                                             vesk_segment_info* info);

/* Frees a list (NULL is ignored). */
VESK_API void vesk_block_list_free(vesk_block_list* list);

/* Streaming compression. The archive is vesk_compress_buffer's: with
 * block_size 0 one block, else one block per block_size bytes of input, the
 * first vesk_compress_buffer's of its slice, each later one the same but for
 * its comment "-1+OFFSET" (the input bytes before it), by which a reader holds
 * the blocks to their order. */
typedef struct vesk_compressor vesk_compressor;

/* Makes a compressor into *out (NULL on failure). level: as for
 * vesk_compress_buffer. */
VESK_API vesk_status vesk_compressor_create(vesk_compressor** out, int level, uint64_t block_size);

/* Takes input from in[0..in_size) and writes archive bytes to
 * out[0..out_size); *in_used and *out_made tell how many bytes it took and
 * gave. It stops when the input is all taken or the output full; call again
 * with the rest. finish (non-zero): no input follows this call's. Returns
 * VESK_END once finish was given and the whole archive handed out, VESK_OK
 * while there is more to do, or a failure. */
VESK_API vesk_status vesk_compress(vesk_compressor* c, const void* in, size_t in_size,
                                   size_t* in_used, void* out, size_t out_size, size_t* out_made,
                                   int finish);

/* Frees a compressor (NULL is ignored). */
VESK_API void vesk_compressor_free(vesk_compressor* c);

/* Streaming decompression: vesk_decompress_buffer's output, handed out as far
 * as the input allows. The last bytes of a segment come out once its end marker
 * has arrived, all of them by the call with finish. */
typedef struct vesk_decompressor vesk_decompressor;

/* Makes a decompressor into *out (NULL on failure). memory_limit as for
 * vesk_decompress_buffer; verify (non-zero): check stored SHA-1s. */
VESK_API vesk_status vesk_decompressor_create(vesk_decompressor** out, uint64_t memory_limit,
                                              int verify);

/* Takes all of in[0..in_size) (*in_used is in_size) and writes uncompressed
 * bytes to out[0..out_size) (*out_made of them). finish (non-zero): the archive
 * ends with this call's input. Returns VESK_END once finish was given and all
 * the data handed out, VESK_OK while there is more to do (more input, or more
 * output room), or a failure; then *out_made counts what was written before
 * it (not yet checked against a stored SHA-1).
 *
 * The format has no end-of-archive mark, so VESK_END comes only from a call
 * with finish: before it, input that ends after a block may always go on with
 * another. An archive that ends inside a block (or in the tag or header that
 * starts one) fails with VESK_ERROR_CUT, whose message says so; what was
 * handed out before it is a correct beginning. Bytes after the last block
 * that hold no block are not data: vesk_decompressor_position tells how many
 * there were. While searching for a block the object keeps only a small
 * window of the bytes it passes over. */
VESK_API vesk_status vesk_decompress(vesk_decompressor* d, const void* in, size_t in_size,
                                     size_t* in_used, void* out, size_t out_size, size_t* out_made,
                                     int finish);

/* Where the decompressor stands in its input: *blocks (if not NULL) gets the
 * number of blocks read to their end marker, *block_end (if not NULL) the
 * input bytes up to and including the last one's end marker, *taken (if not
 * NULL) the input bytes taken. After VESK_END, taken - block_end bytes at the
 * end of the input held no block (trailing bytes, not used). */
VESK_API vesk_status vesk_decompressor_position(const vesk_decompressor* d, uint64_t* blocks,
                                                uint64_t* block_end, uint64_t* taken);

/* Frees a decompressor (NULL is ignored). */
VESK_API void vesk_decompressor_free(vesk_decompressor* d);

#ifdef __cplusplus
}
#endif

#endif /* LIBVESK_VESK_H */
