/* The C interface's sizes and structure, from C: the compressed-size bound
 * holds for every level and size, the decompressed size that the segments
 * state equals what decoding gives (or is unknown), and the block walk says
 * what the program's listing says. The program's path is the one argument. */
#define _POSIX_C_SOURCE 200809L
#include <libvesk/vesk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

/* size bytes: random (kind 0), text with repeats (1), or one byte repeated (2). */
static unsigned char* make(size_t size, int kind, unsigned seed) {
  unsigned char* p = malloc(size ? size : 1);
  size_t i;
  for (i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = kind == 0   ? (unsigned char)(seed >> 16)
           : kind == 1 ? (unsigned char)("a bound, a size, a walk\n"[(seed >> 16) % 24])
                       : 'x';
  }
  return p;
}

static void bound_holds(void) {
  static const size_t sizes[] = {0, 1, 1000, 65536, 1 << 20, 4 << 20};
  int level, kind;
  size_t i;
  uint64_t b0 = 0, b1 = 0;
  CHECK(vesk_levels() >= 1, "%d levels", vesk_levels());
  for (level = 1; level <= vesk_levels(); ++level)
    for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
      for (kind = 0; kind < 3; ++kind) {
        const size_t n = sizes[i];
        unsigned char* data;
        unsigned char* dst;
        uint64_t bound = 0;
        size_t made = 0;
        vesk_status st;
        /* Megabytes only of random bytes (the costliest), and 4 MB at one level. */
        if ((n >= (1 << 20) && kind != 0) || (n > (1 << 20) && level > 1)) continue;
        data = make(n, kind, (unsigned)(n + (size_t)level));
        CHECK(vesk_compress_bound(level, n, 0, &bound) == VESK_OK, "%s", vesk_error_message());
        dst = malloc((size_t)bound);
        st = vesk_compress_buffer(data, n, dst, (size_t)bound, &made, level);
        CHECK(st == VESK_OK && made <= bound, "level %d, %zu bytes of kind %d: %s, %zu > %llu",
              level, n, kind, vesk_status_name(st), made, (unsigned long long)bound);
        /* One call, coding once, into a buffer too small: the size needed. */
        if (made > 0 && n <= 65536) {
          size_t need = 0;
          st = vesk_compress_buffer(data, n, dst, made - 1, &need, level);
          CHECK(st == VESK_ERROR_BUFFER && need == made, "%s, %zu", vesk_status_name(st), need);
        }
        free(dst);
        free(data);
      }
  /* A bound of blocks is the sum of its blocks' bounds; levels are checked. */
  vesk_compress_bound(1, 3000, 0, &b0);
  vesk_compress_bound(1, 9000, 3000, &b1);
  CHECK(b1 == 3 * b0, "%llu for three blocks, %llu for one", (unsigned long long)b1,
        (unsigned long long)b0);
  CHECK(vesk_compress_bound(vesk_levels() + 1, 1, 0, &b0) == VESK_ERROR_USAGE, "level");
  CHECK(vesk_compress_bound(1, UINT64_MAX / 2, 0, &b0) == VESK_OK && b0 == UINT64_MAX,
        "a bound beyond 64 bits: %llu", (unsigned long long)b0);
}

/* The program's run of `command` in dir; its standard output. */
static char* run(const char* command) {
  FILE* f = popen(command, "r");
  char* out = NULL;
  size_t size = 0, got;
  char buf[4096];
  if (!f) return NULL;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    out = realloc(out, size + got + 1);
    memcpy(out + size, buf, got);
    size += got;
  }
  if (out) out[size] = 0;
  CHECK(pclose(f) == 0, "%s failed", command);
  return out;
}

static unsigned char* slurp(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* p = NULL;
  size_t got;
  unsigned char buf[65536];
  *size = 0;
  if (!f) return NULL;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    p = realloc(p, *size + got);
    memcpy(p + *size, buf, got);
    *size += got;
  }
  fclose(f);
  return p;
}

/* The walk of the program's archive of two files against its listing, and
 * the size it states against the decoded size. */
static void walk_matches_listing(const char* mvesk) {
  char dir[] = "/tmp/vesk_inspect_XXXXXX";
  char command[4096];
  char* listing;
  char* line;
  unsigned char* archive;
  size_t size = 0, count = 0, i, j, made = 0;
  uint64_t stated = 0;
  vesk_block_list* list = NULL;
  FILE* f;
  unsigned char* a = make(9000, 1, 1);
  unsigned char* b = make(2500, 0, 2);
  unsigned char* back;
  if (!mkdtemp(dir)) {
    CHECK(0, "mkdtemp");
    return;
  }
  snprintf(command, sizeof command, "%s/a", dir);
  f = fopen(command, "wb");
  fwrite(a, 1, 9000, f);
  fclose(f);
  snprintf(command, sizeof command, "%s/b", dir);
  f = fopen(command, "wb");
  fwrite(b, 1, 2500, f);
  fclose(f);
  snprintf(command, sizeof command, "cd %s && '%s' -1 -b4000 -c a b > x.vesk", dir, mvesk);
  free(run(command));
  snprintf(command, sizeof command, "%s/x.vesk", dir);
  archive = slurp(command, &size);
  snprintf(command, sizeof command, "cd %s && '%s' -l x.vesk", dir, mvesk);
  listing = run(command);
  CHECK(archive && listing, "no archive or listing");
  if (!archive || !listing) return;

  CHECK(vesk_list_blocks(archive, size, &list, &count) == VESK_OK, "%s", vesk_error_message());
  /* a: 4000, 4000, then its last 1000 and b's 2500 share a block. */
  CHECK(count == 3, "%zu blocks", count);
  line = strtok(listing, "\n");
  if (line && strncmp(line, "Block", 5) != 0) line = strtok(NULL, "\n"); /* the archive's name */
  for (i = 0; i < count; ++i) {
    vesk_block_info info;
    unsigned number = 0, megabytes = 0;
    int level = -1;
    vesk_block_list_get(list, i, &info);
    CHECK(line && sscanf(line, "Block %u level %d needs %u MB", &number, &level, &megabytes) == 3,
          "listing line: %s", line ? line : "(none)");
    CHECK(number == i + 1 && level == info.level &&
              megabytes == (unsigned)(((double)info.memory + 999999.5) / 1000000),
          "block %zu: listed %u level %d %u MB, walked level %d %llu bytes", i + 1, number, level,
          megabytes, info.level, (unsigned long long)info.memory);
    for (j = 0; j < info.segments; ++j) {
      vesk_segment_info s;
      char hex[9], expected[512];
      vesk_block_list_segment(list, i, j, &s);
      line = strtok(NULL, "\n");
      CHECK(s.has_checksum, "block %zu segment %zu without checksum", i + 1, j);
      snprintf(hex, sizeof hex, "%02x%02x%02x%02x", s.checksum[0], s.checksum[1], s.checksum[2],
               s.checksum[3]);
      snprintf(expected, sizeof expected, "  %s %s %s -> ", hex, s.name, s.comment);
      CHECK(line && strncmp(line, expected, strlen(expected)) == 0, "listed \"%s\", walked \"%s\"",
            line ? line : "(none)", expected);
      CHECK(s.length == (i < 2    ? 4000
                         : j == 0 ? 1000
                                  : 2500),
            "block %zu: length %lld", i + 1, (long long)s.length);
    }
    line = strtok(NULL, "\n");
  }
  CHECK(line == NULL, "the listing goes on: %s", line ? line : "");

  /* The stated size is the decoded size, without decoding. */
  CHECK(vesk_decompressed_size(archive, size, &stated) == VESK_OK && stated == 11500,
        "stated %llu: %s", (unsigned long long)stated, vesk_error_message());
  back = malloc(11500);
  CHECK(vesk_decompress_buffer(archive, size, back, 11500, &made, VESK_NO_LIMIT) == VESK_OK &&
            made == stated,
        "decoded %zu", made);
  free(back);
  {
    /* The one-call archive states no length. */
    unsigned char out[8192];
    size_t n = 0;
    vesk_compress_buffer(a, 3000, out, sizeof out, &n, 1);
    CHECK(vesk_decompressed_size(out, n, &stated) == VESK_OK && stated == VESK_SIZE_UNKNOWN, "%llu",
          (unsigned long long)stated);
  }
  {
    /* A lost block fails the walk as it fails decoding. */
    vesk_block_info second, third;
    vesk_block_list* other = NULL;
    size_t k = 0;
    unsigned char* holed = malloc(size);
    vesk_block_list_get(list, 1, &second);
    vesk_block_list_get(list, 2, &third);
    memcpy(holed, archive, (size_t)second.offset);
    memcpy(holed + second.offset, archive + third.offset, size - (size_t)third.offset);
    CHECK(vesk_list_blocks(holed, size - (size_t)second.size, &other, &k) == VESK_ERROR_DATA,
          "a lost block: %s", vesk_error_message());
    CHECK(other == NULL && k == 0, "a failed walk gives no list");
    CHECK(vesk_decompressed_size(holed, size - (size_t)second.size, &stated) == VESK_ERROR_DATA,
          "%s", vesk_error_message());
    free(holed);
  }
  vesk_block_list_free(list);
  snprintf(command, sizeof command, "rm -r '%s'", dir);
  CHECK(system(command) == 0, "%s", command);
  free(listing);
  free(archive);
  free(a);
  free(b);
}

static void memory_for_level(void) {
  uint64_t bytes = 0;
  int level;
  for (level = 1; level <= vesk_levels(); ++level)
    CHECK(vesk_memory_for_level(level, &bytes) == VESK_OK && bytes > 0, "level %d: %llu", level,
          (unsigned long long)bytes);
  CHECK(vesk_memory_for_level(0, &bytes) == VESK_ERROR_USAGE, "level 0");
  CHECK(vesk_memory_for_level(vesk_levels() + 1, &bytes) == VESK_ERROR_USAGE, "a level too many");
}

int main(int argc, char** argv) {
  bound_holds();
  memory_for_level();
  if (argc > 1) walk_matches_listing(argv[1]);
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("C interface, sizes and structure: all checks passed\n");
  return 0;
}
