/* The C interface, used from C: the streaming objects fed in chunks of 1, 7
 * and 65,536 bytes give exactly the one-call archives and data back, and
 * every failure comes back as a status with its message. */
#include <libvesk/vesk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* A plain pointer and length with no ownership of its own. Most are heap buffers, but some in the
   failure tests point at a literal or share another's data and must not be freed. */
typedef struct {
  unsigned char* data;
  size_t size;
} bytes;

/* Some text with repeats, and some bytes without. */
static bytes sample(size_t size, unsigned seed) {
  bytes b;
  size_t i;
  /* malloc(0) may return NULL, so an empty sample still gets one byte. */
  b.data = malloc(size ? size : 1);
  b.size = size;
  for (i = 0; i < size; ++i) {
    /* The seed advances on text bytes too, and unsigned overflow wraps, so the same size and seed
       give the same data. Bytes 0 to 999 are text, 1000 to 1999 are pseudo-random, 2000 to 2999
       are text again. */
    seed = seed * 1103515245u + 12345u;
    b.data[i] =
        (i / 1000) % 2 ? (unsigned char)(seed >> 16) : (unsigned char)("abcab cabd\n"[i % 11]);
  }
  return b;
}

static bytes one_call_archive(const bytes* in, int level, size_t block) {
  /* The concatenation of vesk_compress_buffer over the slices. */
  bytes out = {NULL, 0};
  size_t at = 0;
  /* The body runs once even for empty input, which must still produce an archive. */
  do {
    /* A block of 0 takes everything in one slice. With 20000 bytes and a block of 6000 the slices
       are 6000, 6000, 6000 and 2000. */
    size_t n = block && in->size - at > block ? block : in->size - at;
    size_t need = 0, made = 0;
    /* With no output room the call is expected to fail with VESK_ERROR_BUFFER and report the size
       in need. The second call then gets exactly that much room and must fill it. */
    vesk_status st = vesk_compress_buffer(in->data + at, n, NULL, 0, &need, level);
    CHECK(st == VESK_ERROR_BUFFER, "sizing: %s", vesk_status_name(st));
    out.data = realloc(out.data, out.size + need);
    st = vesk_compress_buffer(in->data + at, n, out.data + out.size, need, &made, level);
    CHECK(st == VESK_OK && made == need, "compress_buffer: %s %s", vesk_status_name(st),
          vesk_error_message());
    out.size += made;
    at += n;
  } while (at < in->size);
  return out;
}

/* The size of one_call_archive's first block. */
static size_t one_call_archive_size_of_first(const bytes* in, int level, size_t block) {
  bytes first = *in;
  bytes archive;
  size_t n;
  first.size = block < in->size ? block : in->size;
  archive = one_call_archive(&first, level, 0);
  n = archive.size;
  free(archive.data);
  return n;
}

/* Streams in through a compressor in chunks of `chunk` bytes, taking output
 * through a buffer of `room` bytes. */
static bytes stream_compress(const bytes* in, int level, size_t block, size_t chunk, size_t room) {
  bytes out = {NULL, 0};
  vesk_compressor* c = NULL;
  unsigned char* buf = malloc(room);
  size_t at = 0;
  vesk_status st = vesk_compressor_create(&c, level, block);
  CHECK(st == VESK_OK && c, "create: %s", vesk_error_message());
  for (;;) {
    size_t n = in->size - at < chunk ? in->size - at : chunk;
    /* Set once the chunk reaches the end of the input. It stays set on later calls, which may
       offer no bytes and only drain output until VESK_END. */
    int finish = at + n == in->size;
    size_t used = 0, made = 0;
    st = vesk_compress(c, in->data + at, n, &used, buf, room, &made, finish);
    if (st < 0) {
      CHECK(0, "compress: %s", vesk_error_message());
      break;
    }
    /* The extra byte keeps the requested size above zero when nothing has been produced yet. */
    out.data = realloc(out.data, out.size + made + 1);
    memcpy(out.data + out.size, buf, made);
    out.size += made;
    /* Only the bytes taken are skipped; the rest are offered again in the next round. */
    at += used;
    if (st == VESK_END) break;
  }
  vesk_compressor_free(c);
  free(buf);
  return out;
}

/* Streams an archive through a decompressor in chunks; returns the status of
 * the end (VESK_END or the failure) and the data in *out. */
static vesk_status stream_decompress(const bytes* in, size_t chunk, size_t room, uint64_t limit,
                                     bytes* out) {
  vesk_decompressor* d = NULL;
  unsigned char* buf = malloc(room);
  size_t at = 0;
  vesk_status st = vesk_decompressor_create(&d, limit, 1);
  CHECK(st == VESK_OK && d, "create: %s", vesk_error_message());
  /* Reset before the loop so the caller can free the data whatever status comes back. */
  out->data = NULL;
  out->size = 0;
  for (;;) {
    size_t n = in->size - at < chunk ? in->size - at : chunk;
    int finish = at + n == in->size;
    size_t used = 0, made = 0;
    st = vesk_decompress(d, in->data + at, n, &used, buf, room, &made, finish);
    /* Unlike the compressor loop, this demands that a call that does not fail takes its whole
       chunk, however small the output room. */
    CHECK(st < 0 || used == n, "decompress took %zu of %zu", used, n);
    out->data = realloc(out->data, out->size + made + 1);
    /* Output is appended before the status is looked at, so bytes delivered by a failing call are
       kept too. */
    memcpy(out->data + out->size, buf, made);
    out->size += made;
    at += used;
    if (st != VESK_OK) break;
  }
  vesk_decompressor_free(d);
  free(buf);
  return st;
}

/* Sizes are compared first, and memcmp is skipped for empty data, whose pointer need not be valid. */
static int same(const bytes* a, const bytes* b) {
  return a->size == b->size && (a->size == 0 || memcmp(a->data, b->data, a->size) == 0);
}

/* Whether packed is what the stream compressor writes for data in blocks of
 * `block` bytes at the level, given the one-call archive of its slices: the
 * first block is the one-call block of the first slice, each later one the
 * same but for the comment "-1+OFFSET" that places it, which makes it that
 * much longer. */
static int stream_archive(const bytes* packed, const bytes* one_call, const bytes* data, int level,
                          size_t block) {
  size_t first = block && data->size > block ? block : data->size;
  bytes head = {NULL, 0};
  size_t at, longer = 0;
  int ok;
  for (at = first; at < data->size; at += block) {
    char comment[32];
    size_t k, n = (size_t)sprintf(comment, "-1+%zu", at) + 1; /* with its 0 */
    int found = 0;
    longer += n - 1;
    for (k = 0; !found && k + n <= packed->size; ++k)
      found = memcmp(packed->data + k, comment, n) == 0;
    if (!found) return 0;
  }
  head.size = first;
  head.data = data->data;
  head = one_call_archive(&head, level, 0);
  ok = packed->size == one_call->size + longer && packed->size >= head.size &&
       memcmp(packed->data, head.data, head.size) == 0;
  free(head.data);
  return ok;
}

static void round_trips_in_chunks(void) {
  static const size_t chunks[] = {1, 7, 65536};
  static const struct {
    size_t size;
    int level;
    size_t block;
  } cases[] = {
      {0, 1, 0}, {1, 2, 0}, {20000, 1, 0}, {20000, 2, 6000}, {5000, 3, 0}, {12000, 1, 4000},
  };
  size_t i, j;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    bytes data = sample(cases[i].size, (unsigned)i);
    bytes expected = one_call_archive(&data, cases[i].level, cases[i].block);
    for (j = 0; j < sizeof chunks / sizeof chunks[0]; ++j) {
      /* The output room: as small as one byte for one-byte chunks. */
      size_t room = chunks[j] == 1 ? 1 : chunks[j] + 13;
      bytes packed = stream_compress(&data, cases[i].level, cases[i].block, chunks[j], room);
      bytes back;
      vesk_status st;
      CHECK(stream_archive(&packed, &expected, &data, cases[i].level, cases[i].block),
            "size %zu level %d block %zu chunk %zu: %zu bytes, from %zu", cases[i].size,
            cases[i].level, cases[i].block, chunks[j], packed.size, expected.size);
      st = stream_decompress(&packed, chunks[j], room, VESK_NO_LIMIT, &back);
      CHECK(st == VESK_END && same(&back, &data), "the streamed archive: %s %s",
            vesk_status_name(st), vesk_error_message());
      free(back.data);
      st = stream_decompress(&expected, chunks[j], room, VESK_NO_LIMIT, &back);
      CHECK(st == VESK_END, "decompress: %s %s", vesk_status_name(st), vesk_error_message());
      CHECK(same(&back, &data), "size %zu chunk %zu: %zu bytes back", cases[i].size, chunks[j],
            back.size);
      free(packed.data);
      free(back.data);
    }
    {
      /* And the one-call decompression. */
      size_t made = 0;
      unsigned char* buf = malloc(data.size + 1);
      vesk_status st = vesk_decompress_buffer(expected.data, expected.size, buf, data.size, &made,
                                              VESK_NO_LIMIT);
      CHECK(st == VESK_OK && made == data.size && memcmp(buf, data.data, made) == 0,
            "decompress_buffer: %s", vesk_error_message());
      free(buf);
    }
    free(data.data);
    free(expected.data);
  }
}

static void failures_are_statuses_with_messages(void) {
  bytes data = sample(3000, 7);
  bytes archive = one_call_archive(&data, 1, 0);
  bytes back;
  vesk_status st;
  size_t made = 0;
  unsigned char small[10];
  vesk_compressor* c = (vesk_compressor*)1;
  size_t used = 0;

  archive.data[archive.size - 2] ^= 1; /* in the stored SHA-1 */
  st = stream_decompress(&archive, 7, 100, VESK_NO_LIMIT, &back);
  CHECK(st == VESK_ERROR_DATA && strcmp(vesk_error_message(), "checksum mismatch") == 0, "%s %s",
        vesk_status_name(st), vesk_error_message());
  /* What was written before the failure is counted: here all of the data. */
  CHECK(same(&back, &data), "%zu bytes before the failure", back.size);
  free(back.data);
  archive.data[archive.size - 2] ^= 1;

  st = stream_decompress(&archive, 65536, 100, 1000, &back);
  CHECK(st == VESK_ERROR_MEMORY && strcmp(vesk_error_message(), "block needs too much memory") == 0,
        "%s %s", vesk_status_name(st), vesk_error_message());
  free(back.data);

  {
    bytes junk = {(unsigned char*)"not an archive", 14};
    st = stream_decompress(&junk, 1, 10, VESK_NO_LIMIT, &back);
    CHECK(st == VESK_ERROR_DATA && strcmp(vesk_error_message(), "no archive found") == 0, "%s %s",
          vesk_status_name(st), vesk_error_message());
    free(back.data);
  }
  {
    /* Cut inside the coded data: the end of input is a failure of its own. */
    bytes cut = archive;
    cut.size = archive.size / 2;
    st = stream_decompress(&cut, 7, 100, VESK_NO_LIMIT, &back);
    CHECK(st == VESK_ERROR_CUT && strcmp(vesk_error_message(), "archive cut short") == 0,
          "cut archive: %s %s", vesk_status_name(st), vesk_error_message());
    free(back.data);
  }

  st =
      vesk_decompress_buffer(archive.data, archive.size, small, sizeof small, &made, VESK_NO_LIMIT);
  CHECK(st == VESK_ERROR_BUFFER && made == data.size, "%s, %zu", vesk_status_name(st), made);

  /* A level is one digit where archives keep it: no library has a tenth. */
  st = vesk_compressor_create(&c, 10, 0);
  CHECK(st == VESK_ERROR_USAGE && c == NULL &&
            strcmp(vesk_error_message(), "compression level too high") == 0,
        "%s %s", vesk_status_name(st), vesk_error_message());
  st = vesk_compress(NULL, "a", 1, &used, small, sizeof small, &made, 1);
  CHECK(st == VESK_ERROR_USAGE, "%s", vesk_status_name(st));

  /* A compressor that was finished refuses more input, and keeps refusing. */
  st = vesk_compressor_create(&c, 1, 0);
  CHECK(st == VESK_OK, "%s", vesk_error_message());
  {
    unsigned char out[4096];
    st = vesk_compress(c, "abc", 3, &used, out, sizeof out, &made, 1);
    CHECK(st == VESK_END && used == 3, "%s", vesk_status_name(st));
    st = vesk_compress(c, "d", 1, &used, out, sizeof out, &made, 1);
    CHECK(st == VESK_ERROR_USAGE, "%s", vesk_status_name(st));
    st = vesk_compress(c, NULL, 0, &used, out, sizeof out, &made, 1);
    CHECK(st == VESK_ERROR_USAGE, "a failed object failed again: %s", vesk_status_name(st));
  }
  vesk_compressor_free(c);
  CHECK(strcmp(vesk_version(), "") != 0, "version");
  free(data.data);
  free(archive.data);
}

/* The one-call decompression of in: its status, the data in *out. */
static vesk_status buffer_decompress(const bytes* in, bytes* out) {
  size_t need = 0;
  vesk_status st = vesk_decompress_buffer(in->data, in->size, NULL, 0, &need, VESK_NO_LIMIT);
  out->size = 0;
  out->data = malloc(need + 1);
  if (st != VESK_ERROR_BUFFER) return st;
  st = vesk_decompress_buffer(in->data, in->size, out->data, need, &out->size, VESK_NO_LIMIT);
  return st;
}

/* The end of an archive is where the caller says the input ends: a whole
 * archive ends VESK_END, one cut anywhere inside a block fails with
 * VESK_ERROR_CUT after handing out only a correct beginning, and bytes after
 * the last block that hold no block are counted, not taken for data. */
static void ends_and_leftovers(void) {
  bytes data = sample(9000, 3);
  bytes archive = one_call_archive(&data, 1, 4500); /* two blocks */
  const size_t first = one_call_archive_size_of_first(&data, 1, 4500);
  static const char junk[] = "trailing bytes, no block";
  size_t cut, k;
  bytes with_junk, back;
  vesk_status st;

  /* Cuts in every part of a block: its header and description, its coded
   * data, its end marker and trailer, its end; and the next block's start. */
  for (cut = 1; cut < archive.size; ++cut) {
    bytes part = archive;
    const vesk_status want = cut == first ? VESK_END : VESK_ERROR_CUT;
    const int near_end = cut + 26 > first && cut < first + 6;
    if (!(cut < 8 || cut % 13 == 0 ? cut < 60 : 0) && !near_end && cut + 4 < archive.size &&
        cut != archive.size / 2 && cut != first + 30)
      continue;
    part.size = cut;
    for (k = 0; k < 2; ++k) {
      st = k ? buffer_decompress(&part, &back)
             : stream_decompress(&part, 997, 4096, VESK_NO_LIMIT, &back);
      CHECK(st == (k && want == VESK_END ? VESK_OK : want), "cut at %zu of %zu (%s): %s %s", cut,
            archive.size, k ? "buffer" : "stream", vesk_status_name(st), vesk_error_message());
      CHECK(back.size <= data.size && (back.size == 0 || !memcmp(back.data, data.data, back.size)),
            "cut at %zu: %zu bytes handed out are not the data's beginning", cut, back.size);
      if (st == VESK_ERROR_CUT)
        CHECK(strcmp(vesk_error_message(), "archive cut short") == 0 ||
                  strcmp(vesk_error_message(), "archive cut at the start of a block") == 0,
              "cut at %zu: %s", cut, vesk_error_message());
      free(back.data);
    }
  }

  /* Trailing bytes: the data, whole, and the bytes counted. */
  with_junk.size = archive.size + sizeof junk - 1;
  with_junk.data = malloc(with_junk.size);
  memcpy(with_junk.data, archive.data, archive.size);
  memcpy(with_junk.data + archive.size, junk, sizeof junk - 1);
  {
    vesk_decompressor* d = NULL;
    unsigned char out[16384];
    size_t used = 0, made = 0;
    uint64_t blocks = 0, block_end = 0, taken = 0;
    CHECK(vesk_decompressor_create(&d, VESK_NO_LIMIT, 1) == VESK_OK, "create");
    st = vesk_decompress(d, with_junk.data, first, &used, out, sizeof out, &made, 0);
    CHECK(st == VESK_OK, "first block: %s", vesk_status_name(st));
    vesk_decompressor_position(d, &blocks, &block_end, &taken);
    CHECK(blocks == 1 && block_end == first && taken == first,
          "after the first block: %llu blocks, end %llu, taken %llu", (unsigned long long)blocks,
          (unsigned long long)block_end, (unsigned long long)taken);
    st = vesk_decompress(d, with_junk.data + first, with_junk.size - first, &used, out + made,
                         sizeof out - made, &made, 1);
    CHECK(st == VESK_END, "with trailing bytes: %s %s", vesk_status_name(st), vesk_error_message());
    vesk_decompressor_position(d, &blocks, &block_end, &taken);
    CHECK(blocks == 2 && block_end == archive.size && taken == with_junk.size,
          "at the end: %llu blocks, end %llu, taken %llu", (unsigned long long)blocks,
          (unsigned long long)block_end, (unsigned long long)taken);
    vesk_decompressor_free(d);
    st = stream_decompress(&with_junk, 5, 333, VESK_NO_LIMIT, &back);
    CHECK(st == VESK_END && same(&back, &data), "trailing bytes in chunks: %s, %zu bytes",
          vesk_status_name(st), back.size);
    free(back.data);
  }
  CHECK(vesk_decompressor_position(NULL, NULL, NULL, NULL) == VESK_ERROR_USAGE, "null object");
  CHECK(VESK_VERSION_MAJOR >= 0 && VESK_VERSION_MINOR >= 0 &&
            strcmp(vesk_version(), VESK_VERSION_STRING) == 0,
        "library %s, header %s", vesk_version(), VESK_VERSION_STRING);
  free(with_junk.data);
  free(data.data);
  free(archive.data);
}

int main(void) {
  round_trips_in_chunks();
  failures_are_statuses_with_messages();
  ends_and_leftovers();
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}
