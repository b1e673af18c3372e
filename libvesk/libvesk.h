// libvesk: reading and writing VESK archives.
//
// A VESK archive is a sequence of self-contained blocks. Each block carries the
// full description of the context-mixing model that coded it, so any block can be
// decoded without the others. This header is the whole C++ interface: byte
// streams, SHA-1, the archive writer (Compressor), the archive reader
// (Decompressor), one-call helpers for whole streams and buffers, and
// incremental objects that take input and give output in chunks of any size
// (StreamCompressor, StreamDecompressor). vesk.h, beside it, is the C
// interface to the same library.
//
// Failures caused by data or exhausted resources leave the library only through
// error(), whose default throws a libvesk::Error (a std::exception) carrying the
// message and what the failure is about (ErrorKind); a program may define its
// own error() in place of the library's. A broken precondition of a public
// call (a call out of order, a null stream or description, a length prefix
// beyond its buffer) is reported the same way, through error() with a message
// naming the call; each call checks its preconditions once, never per byte.
// The library is exception-neutral: an exception thrown by a caller's Reader or
// Writer passes through it unchanged. The C interface (vesk.h) turns all of
// these into error codes.
//
// Thread safety: no object here is shared between threads and nothing inside the
// library is locked. Distinct objects may be used on distinct threads freely.
#ifndef LIBVESK_LIBVESK_H
#define LIBVESK_LIBVESK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Marks the public interface: the shared library exports what carries it and
// nothing else (everything else is built with hidden visibility).
#ifndef LIBVESK_API
#define LIBVESK_API __attribute__((visibility("default")))
#endif
// Marks what a public class holds for the library alone.
#define LIBVESK_LOCAL __attribute__((visibility("hidden")))

// The library's version: MAJOR.MINOR, and the same as text.
#define LIBVESK_VERSION_MAJOR 0
#define LIBVESK_VERSION_MINOR 5
#define LIBVESK_VERSION_STRING "0.05"

namespace libvesk {

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;

// What a failure is about:
//   DATA    the archive or model description is damaged or of an unsupported
//           kind, or a stored checksum does not match;
//   CUT     the archive ends inside a block: what was read is a correct
//           beginning, the rest of the input is missing ("archive cut short",
//           "archive cut at the start of a block");
//   MEMORY  memory could not be had: an allocation failed, a table would be
//           larger than an array can be, or a block's model needs more than the
//           memory limit allows;
//   IO      a stream failed; the library does no I/O of its own, so this kind
//           comes from a caller's Reader or Writer that throws an Error of it;
//   USAGE   a public call was used against its preconditions (out of order, a
//           null stream or buffer, a level out of range).
enum class ErrorKind { DATA, CUT, MEMORY, IO, USAGE };

// The exception that the library's default error() throws: what() is the
// message, kind() what it is about. Copying never throws.
class LIBVESK_API Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const char* msg);
  ErrorKind kind() const noexcept { return k; }

 private:
  ErrorKind k;
};

// The kind of the failure with message msg among the library's own messages:
// the one place where messages are sorted by kind. A message the library does
// not know (or null) is DATA. A reader that watches its input's end reports
// a failure met after the input ended inside a block as "archive cut short"
// (CUT), whatever the step that met it would have said.
LIBVESK_API ErrorKind errorKind(const char* msg);

// Reports a failure caused by input data or resources and never returns. The
// library's definition prints nothing and throws Error(errorKind(msg), msg),
// with the message "unknown failure" when msg is null. It is a weak symbol,
// so a program may replace it by defining error() in one of its own object
// files (not in a static library linked after libvesk); that definition must
// throw as well. mvesk's prints "mvesk error: %s\n" (unless msg is null) and
// throws msg itself, the const char*, which its driver catches.
[[noreturn]] LIBVESK_API void error(const char* msg);

// A source of bytes. get() returns 0..255, or -1 at the end of the input (also
// on a read error). No other negative value is ever returned. read() takes up
// to size bytes at once into buf and returns how many it took: fewer than
// size only once the input has ended. Its default calls get(); a Reader that
// can hand over spans cheaper overrides it, and the library reads data to be
// compressed through it.
class LIBVESK_API Reader {
 public:
  virtual int get() = 0;
  virtual size_t read(char* buf, size_t size);
  virtual ~Reader() {}
};

// A sink of bytes. put(c) writes the low 8 bits of c, so 255 and -1 write the
// same byte. write() writes the size bytes at buf, as size calls of put would;
// its default calls put(), and the library hands decoded data over through
// it. Neither reports a failure.
class LIBVESK_API Writer {
 public:
  virtual void put(int c) = 0;
  virtual void write(const char* buf, size_t size);
  virtual ~Writer() {}
};

// Reads bytes from memory it does not own. Made over (p, size) it ends after
// size bytes and returns -1 from then on. Made over p alone it has no end: it
// never returns -1, so its user must not read past the bytes it knows to be
// there. Errors: "MemoryReader over a null pointer" (p null, size not 0).
class LIBVESK_API MemoryReader : public Reader {
 public:
  explicit MemoryReader(const char* p) : pos(p), end(nullptr) {
    if (!p) error("MemoryReader over a null pointer");
  }
  MemoryReader(const char* p, size_t size) : pos(p), end(p + size) {
    if (!p && size) error("MemoryReader over a null pointer");
  }
  int get() override { return pos == end ? -1 : *pos++ & 255; }
  size_t read(char* buf, size_t size) override;

 private:
  const char* pos;
  const char* end;  // null when there is no end
};

// Collects the bytes put into it, in order, in a string it owns.
class LIBVESK_API StringWriter : public Writer {
 public:
  void put(int c) override;
  void write(const char* buf, size_t size) override;
  std::string s;
};

// SHA-1 of a stream of bytes, fed one at a time or in spans of any length.
class LIBVESK_API SHA1 {
 public:
  SHA1() { reset(); }
  // Abandons any partial message and starts afresh.
  void reset();
  // Adds the byte c & 255 to the message.
  void put(int c) {
    block[(bitsLow >> 3) & 63] = U8(c);
    bitsLow += 8;
    if (bitsLow == 0) ++bitsHigh;
    if ((bitsLow & 511) == 0) compressBlock();
  }
  // Adds the size bytes at data (null only when size is 0), as size calls
  // of put would. Whole 64-byte blocks are hashed where they stand.
  void write(const void* data, size_t size);
  // Bytes hashed since the last reset.
  double byteCount() const { return bitsLow / 8 + bitsHigh * 536870912.0; }
  // Finishes the message and returns its 20-byte digest, held inside this object
  // until the next digest(). Resets the object for a new message.
  const char* digest();

 private:
  void compressBlock();
  U32 bitsLow, bitsHigh;  // length of the message in bits
  U32 state[5];           // chaining values
  U8 block[64];           // the current block, gathered up to the length
  char result[20];
};

// Writes an archive: an optional locator tag, then blocks. Calls must follow
//   [writeLocatorTag] beginBlock
//     beginSegment writePostProcessing compress... finishSegment
//     (beginSegment compress... finishSegment)*
//   finishBlock
// for every block. The Compressor computes no checksum: the caller hashes what
// it feeds in and hands the digest to finishSegment. Every call that writes
// needs an output, compress an input too. A call out of order fails with
// "Compressor: CALL called out of order", one without an output with
// "Compressor: no output set", compress without an input with
// "Compressor: no input set".
class LIBVESK_API Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Where archive bytes go and where compress() reads; not owned.
  void setOutput(Writer* out);
  void setInput(Reader* in);
  // Writes the 13-byte tag that lets a reader find the next block anywhere.
  void writeLocatorTag();
  // Starts a block with built-in model level (1..builtinLevels()). Errors:
  // "compression level must be at least 1", "compression level too high".
  void beginBlock(int level);
  // Starts a block with the given model description (hsize, then hsize bytes).
  // Errors: "Compressor: no model description" (null), those of reading a
  // model description.
  void beginBlock(const char* hcomp);
  // The same for a description held in size bytes at hcomp. Errors, besides:
  // "Compressor: model description longer than its buffer".
  void beginBlock(const char* hcomp, size_t size);
  // Starts a segment; name and comment may be null (stored empty).
  void beginSegment(const char* name = nullptr, const char* comment = nullptr);
  // First segment of a block only: starts the model and codes the
  // post-processing selection. program is null (none) or its 2-byte length
  // followed by that many bytes of machine code. Errors: those of building the
  // model.
  void writePostProcessing(const char* program = nullptr);
  // The same for a program held in size bytes at program (not null). Errors,
  // besides: "Compressor: post-processing program longer than its buffer".
  void writePostProcessing(const char* program, size_t size);
  // Codes up to n bytes from the input (all of it when n < 0). Returns false
  // exactly when the input ended, true when n bytes were coded.
  bool compress(int n = -1);
  // Ends the segment; checksum is null or the 20-byte SHA-1 to store.
  void finishSegment(const char* checksum = nullptr);
  // Writes the end-of-block marker.
  void finishBlock();

  struct LIBVESK_LOCAL State;  // defined in compressor.cpp

 private:
  std::unique_ptr<State> s;
};

// Reads an archive one structural step at a time. Calls must follow
//   seekBlock until false; after each true nextSegment until false; after each
//   true readSegmentComment, optionally decompress (once with -1, or with counts
//   until it returns false), then readSegmentTrailer.
// Any Writer, SHA1 or buffer argument may be null: the bytes are then dropped.
// After an error() the object must not be used for further reading. A call
// out of order fails with "Decompressor: CALL called out of order" (decompress
// in a block that is being skipped: "Decompressor: decompress called on
// skipped data"), a reading call without an input with "Decompressor: no input
// set".
class LIBVESK_API Decompressor {
 public:
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Where archive bytes come from; not owned.
  void setInput(Reader* in);
  // Where uncompressed bytes go; kept across segments and blocks until changed.
  void setOutput(Writer* out);
  // SHA1 that receives every uncompressed byte; kept until changed.
  void setHasher(SHA1* sha1);
  // Refuses, with error("block needs too much memory"), any block whose model
  // estimate exceeds bytes, before its tables are allocated. Negative (the
  // default): no limit. For callers that read untrusted archives under a budget.
  void setMemoryLimit(double bytes);
  // Finds the next block and builds its model. Returns false when the input
  // ends first. Stores the model's memory estimate in bytes if memory is given,
  // also when the block is then refused for the memory limit. Bytes before the
  // block are skipped, except where they show damage rather than junk:
  // "locator tag not followed by a block header" (the exact 13-byte tag, then
  // no "vSK"); where the search began (the input's start or right after a
  // block), "block behind a damaged locator tag" (13 bytes other than the tag
  // before "vSK", level 1, machine 1) and "damaged block magic" (that header
  // start with its magic one or two bits off); "archive cut at the start of a
  // block" (the input ends after an exact tag, or while all the search read
  // is the beginning of a tag or header start); "block without segments
  // followed by other bytes" (bytes skipped right after a block that held no
  // segment, which this library never writes).
  bool seekBlock(double* memory = nullptr);
  // Finds the next block like seekBlock and reads and checks its model
  // description, but builds no model: nothing that grows with the model's
  // claims is allocated, whatever they are, and the memory limit does not
  // apply. The block's segments can then only be passed over (nextSegment,
  // readSegmentComment, readSegmentTrailer); decompress is refused. For callers
  // that want an archive's structure: where its blocks are, what each needs.
  bool scanBlock(double* memory = nullptr);
  // The built-in model (1..builtinLevels()) that the current block's
  // description equals, 0 for any other model. Valid after seekBlock or scanBlock returned true.
  int builtinModel() const;
  // True: a segment starts and its name went to name. False: the block ended.
  bool nextSegment(Writer* name = nullptr);
  // Writes the segment's comment to comment and checks the reserved byte.
  void readSegmentComment(Writer* comment = nullptr);
  // Decodes up to n bytes (all when n < 0) through post-processing to the
  // output and the hasher. Returns false once the segment's end was reached.
  bool decompress(int n = -1);
  // Reads the end-of-segment marker (skipping undecoded data) and the trailer
  // into a 21-byte buffer: [0] is 1 when a SHA-1 is stored, then its 20 bytes.
  void readSegmentTrailer(char* checksum = nullptr);

  struct LIBVESK_LOCAL State;  // defined in decompressor.cpp

 private:
  std::unique_ptr<State> s;
};

// Follows the pieces of stored items along an archive, from the comments that
// mvesk writes: the first segment of an item has the comment "LEN" (its length
// in bytes, in decimal), and a later piece of the same item, starting at byte
// OFFSET of it, has no name and the comment "LEN+OFFSET". A writer that does
// not know a piece's length before it writes the piece (an input read from a
// pipe, the stream writers) states "-1" for LEN; such an item's first segment
// may also have an empty comment. A piece whose OFFSET is not where the pieces
// before it end shows a hole (a lost block) or pieces out of order. Where a
// piece of unknown length ends is learnt from lengthAgrees(), which the
// readers that decode call with the count of bytes they decoded; a reader
// that only walks the structure cannot place the piece after it, which is
// then taken where its comment puts it, provided it starts beyond where the
// piece of unknown length began (a writer continues a piece only after one
// that held bytes). Comments in any other form (another
// writer's, or "-1" alone after a piece of unknown length: the archives of
// earlier versions wrote that for every piece of a pipe) are not judged: the
// item's position is then unknown until the next comment in mvesk's form,
// which is taken as it stands. One object follows one archive; it is not
// shared between threads.
class LIBVESK_API SegmentContinuity {
 public:
  // Follows an archive from its start, where no item has begun: a piece at
  // OFFSET > 0 there is a hole.
  SegmentContinuity() = default;
  // Follows an archive from a block in its middle: the first piece is taken
  // where its comment places it.
  void resume() {
    known = false;
    open = bounded = false;
  }
  // Takes the next segment's name and comment, in archive order. False when
  // the segment is a piece that does not continue its item where the item's
  // earlier segments end; expected() and offset() then give both positions.
  bool place(const std::string& name, const std::string& comment);
  // Bytes of the item before the piece that place() refused; with
  // endsBeyond(), where a piece of unknown length began, which what comes
  // before the refused piece passes.
  int64_t expected() const { return want; }
  bool endsBeyond() const { return beyond; }
  // Where that piece says it begins.
  int64_t offset() const { return at; }
  // The length that the comment of the segment last placed states, -1 when it
  // states none in mvesk's form.
  int64_t statedLength() const { return length; }
  // Where the current item stands: after a piece of stated length, or one
  // whose decoded count lengthAgrees took, the item's bytes so far; after a
  // piece of unknown length not yet counted, where that piece begins; -1
  // when the position is not known.
  int64_t position() const { return known ? pos : -1; }
  // Takes the count of bytes that the segment last placed decoded to. False
  // when its comment states another length, unless a stored checksum that
  // matched (verified) vouches that the bytes are exactly what the writer
  // stored (mvesk states the planned length also for an input that changed
  // size while it was compressed). For a piece of unknown length, the count
  // places the piece that follows.
  bool lengthAgrees(double decoded, bool verified) {
    if (open) {
      open = false;
      known = true;
      pos += int64_t(decoded);
    }
    return verified || length < 0 || decoded == double(length);
  }

 private:
  bool known = true;     // pos is the item's position
  bool open = false;     // the last piece's length is unknown: pos is its start
  bool bounded = false;  // position unknown, but past pos (a piece began there)
  bool beyond = false;   // the refusal's want is such a bound
  int64_t pos = 0;       // bytes of the current item in the segments so far
  int64_t length = -1;   // the last segment's stated length, -1 for none
  int64_t want = 0, at = 0;
};

// Blocks whose model equals one of the built-in models run through code
// specialised for that model (the default), or, once this is set to false,
// through the generic code that serves every model. Both give identical
// results; the switch is there for tests and benchmarks. It starts false when
// the environment variable VESK_GENERIC is set to a non-empty value other than
// 0. A change applies to the blocks started afterwards, on any thread.
LIBVESK_API void setSpecialisedCode(bool on);
LIBVESK_API bool specialisedCode();

// The built-in levels are 1..builtinLevels().
LIBVESK_API int builtinLevels();
// The bytes that a block of built-in level needs to be coded: the estimate
// that Decompressor::scanBlock reports for such a block. Errors: "compression
// level must be at least 1", "compression level too high".
LIBVESK_API double builtinMemory(int level);

// The largest archive that compressBuffer, or a StreamCompressor with this
// blockSize, or any of the library's writers of one unnamed segment per
// block (a locator tag before each block, a comment of up to 64 bytes), can
// make of size bytes at built-in level `level`: a buffer of this size always
// holds the archive. It is the coder's worst case, which the format does not
// cap: about 16.2 bytes per input byte (real data take a fraction of one).
// UINT64_MAX when it does not fit. Errors: "compression level must be at
// least 1", "compression level too high".
LIBVESK_API uint64_t compressBound(int level, uint64_t size, uint64_t blockSize = 0);

// One segment of a block, as listBlocks finds it.
struct SegmentInfo {
  std::string name, comment;
  // The length that the comment states in mvesk's form ("LEN" or
  // "LEN+OFFSET"), -1 when it states none.
  int64_t length = -1;
  bool hasChecksum = false;
  std::string checksum;  // the stored SHA-1 (20 bytes), when there is one
};

// One block of an archive, as listBlocks finds it.
struct BlockInfo {
  uint64_t offset = 0;  // where the search for it began: one past the previous block, 0 first
  uint64_t size = 0;    // bytes from offset up to and including its end-of-block byte
  int level = 0;        // the built-in model it uses, 0 for another
  double memory = 0;    // bytes its model needs to decode (Decompressor::scanBlock)
  std::vector<SegmentInfo> segments;
};

// The blocks of the archive in data[0..size), without decoding anything:
// each block's description is read and checked, its coded data passed
// over, and the pieces' places that the comments state are followed as the
// readers follow them. The bytes offset..offset+size-1 of each block form an
// archive of their own. Errors: "listBlocks: null data", "a piece of a stored
// item is missing or out of order", those of reading the archive's structure
// (damage inside coded data is not seen).
LIBVESK_API std::vector<BlockInfo> listBlocks(const void* data, size_t size);

// The bytes that the archive in data[0..size) decompresses to, as the lengths
// its segments state add up (archives of mvesk's named files state them),
// without decoding; -1 when some segment states none (compressBuffer's and
// the stream writers' segments, for one). Errors: those of listBlocks.
LIBVESK_API int64_t decompressedSize(const void* data, size_t size);

// Compresses everything in delivers into one block (no tag, one segment with no
// name, comment or checksum) at built-in level 1..builtinLevels(). Errors:
// "compressStream: null stream", and those of Compressor::beginBlock(level).
LIBVESK_API void compressStream(Reader* in, Writer* out, int level);

// Writes the uncompressed bytes of every segment of every block of in, in order,
// to out (null: nowhere). Every stored SHA-1 is checked, and so are the places
// and lengths of the pieces that mvesk's comments state (SegmentContinuity);
// what was written before a failure stays written. Errors:
// "decompressStream: null input", "checksum mismatch", "a piece of a stored
// item is missing or out of order", "segment length differs from its
// comment", and those of reading the archive.
LIBVESK_API void decompressStream(Reader* in, Writer* out);

// Compresses size bytes at data into one block at built-in level
// 1..builtinLevels() and returns it: no locator tag, one segment with no name
// or comment, whose trailer holds the SHA-1 of the data. Several results concatenated form one
// archive. data may be null when size is 0. Errors: "compression level must be
// at least 1", "compression level too high", "Out of memory",
// "compressBuffer: null data".
LIBVESK_API std::string compressBuffer(const void* data, size_t size, int level);

// Decompresses the archive in data[0..size): the bytes of every segment of
// every block, in order. Other bytes before, between and after blocks are
// skipped as any reader skips them (a block without a locator tag is found
// only at the start or right after another block). Every stored SHA-1 is
// checked against the decoded bytes, and the pieces' places and lengths as
// decompressStream checks them. With
// memoryLimit >= 0, a block whose model would need more bytes than that is
// refused before its tables are allocated. Errors: "no archive found" (the
// input holds no block), "checksum mismatch", "block needs too much memory",
// "decompressBuffer: null data" (data null, size not 0),
// "Out of memory", those of decompressStream, and those of a damaged or
// truncated archive (for example "archive corrupted", "unexpected end of
// file", "archive cut at the start of a block").
LIBVESK_API std::string decompressBuffer(const void* data, size_t size, double memoryLimit = -1);

// The same two calls writing into the caller's buffer: the result goes to
// dst[0..capacity) and its size is returned. When that is more than capacity,
// dst holds only its first capacity bytes, and the size tells how much room
// the result needs; nothing is allocated for the rest, and nothing is coded
// twice. A capacity of compressBound(level, size) always suffices for
// compression. dst may be null when capacity is 0. Errors: those of the
// string forms, "compressBuffer: null data", "decompressBuffer: null data".
LIBVESK_API size_t compressBuffer(const void* data, size_t size, void* dst, size_t capacity,
                                  int level);
LIBVESK_API size_t decompressBuffer(const void* data, size_t size, void* dst, size_t capacity,
                                    double memoryLimit);

// Incremental compression: input is handed in piece by piece, in chunks of any
// size, and archive bytes are taken out as they are made. The archive is the
// one compressBuffer writes: with blockSize 0 one block for all the input, else
// one block per blockSize bytes, the first exactly compressBuffer's block of
// its slice, each later one the same but for its segment's comment
// "-1+OFFSET" (OFFSET: the input bytes in the blocks before), which lets a
// reader hold the blocks to their order (see SegmentContinuity). Blocks
// decode independently. An empty input still gives one (empty) block. Coding runs inside
// compress(), on the caller's thread; a block's model is built when its first byte arrives.
//
// After a failure every further call throws the same Error again. One object
// is used by one thread at a time.
class LIBVESK_API StreamCompressor {
 public:
  // Level 1..builtinLevels(); blockSize 0 (one block) or the bytes of input per block.
  // Errors: "compression level must be at least 1", "compression level too
  // high".
  explicit StreamCompressor(int level, uint64_t blockSize = 0);
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  // Takes input from [in, in + inSize) and writes archive bytes to
  // [out, out + outSize), advancing in and out and shrinking the sizes by
  // what it took and gave. It stops when all input is taken or the output is
  // full; bytes made beyond the output's room are kept for the next call.
  // finish: no input follows what this call is given. Returns true once
  // finish was given and the whole archive has been handed out; until then
  // the caller calls again (with room in out). in may be null when inSize is
  // 0, out when outSize is 0. Errors: "StreamCompressor: input after the end"
  // (input after a call with finish), "StreamCompressor: null buffer", those
  // of building the model ("Out of memory").
  bool compress(const char*& in, size_t& inSize, char*& out, size_t& outSize, bool finish);
  // The same for callers that collect the archive in a string: compresses
  // size bytes at data and returns the archive bytes made by them.
  std::string compress(const void* data, size_t size);
  // Ends the input and returns the rest of the archive.
  std::string finish();

  struct LIBVESK_LOCAL State;  // defined in stream.cpp

 private:
  std::unique_ptr<State> s;
};

// Incremental decompression: archive bytes are handed in piece by piece, in
// chunks of any size, and the uncompressed bytes are taken out as far as the
// input allows. The output is decompressBuffer's: the data of every segment of
// every block, in order, with every stored SHA-1 checked (unless switched off)
// and a block refused whose model needs more than the memory limit.
//
// All input is taken at once; what cannot be decoded yet is kept inside.
// Decoding needs some input ahead (up to 40 bytes for one byte of data): the
// last bytes of a segment's data come out once the segment's end marker has
// arrived. A block that carries a post-processing program (this library
// writes none) starts to come out once its first segment has ended or some
// 2.4 MB of it have arrived. All of it comes out by the call that says the
// input has ended.
//
// The format has no mark for the end of an archive: after any block another
// may follow. So the end is the caller's to say (finish), and only then can
// the object tell a whole archive from a cut one. An archive that ends inside
// a block fails with "archive cut short" (ErrorKind::CUT), as does one whose
// last bytes are the beginning of a tag or block header ("archive cut at the
// start of a block"); what was handed out before is a correct beginning of
// the data, unless a stored SHA-1 it was not yet checked against says
// otherwise. Bytes after the last block that hold no block are not data: the
// object counts them (inputTaken() - blockEnd() once done) and, if asked,
// keeps them (setKeepTrailing). While it searches for a block it keeps only
// a small window of the bytes it passes over, so that junk of any length
// costs no more memory than the caller's chunks.
//
// After a failure every further call throws the same Error again. One object
// is used by one thread at a time.
class LIBVESK_API StreamDecompressor {
 public:
  StreamDecompressor();
  ~StreamDecompressor();
  StreamDecompressor(const StreamDecompressor&) = delete;
  StreamDecompressor& operator=(const StreamDecompressor&) = delete;

  // Refuses, with "block needs too much memory", any block whose model needs
  // more bytes than this; negative (the default): no limit. Set it before the
  // first call.
  void setMemoryLimit(double bytes);
  // Whether stored SHA-1s are checked ("checksum mismatch"); on by default.
  void setVerify(bool on);
  // Whether the bytes after the last block are kept for trailing(); off by
  // default. On, a search after a block keeps all the bytes it passes over
  // (they may turn out to be the archive's trailing bytes), so memory grows
  // with them. Set it before the first call.
  void setKeepTrailing(bool on);

  // Blocks read so far up to their end marker.
  uint64_t blocksRead() const;
  // The input bytes up to and including the end marker of the last block read
  // (0 before the first): once decompress returned true, the bytes from there
  // on (inputTaken() - blockEnd() of them) held no block.
  uint64_t blockEnd() const;
  // The input bytes taken so far.
  uint64_t inputTaken() const;
  // True from a block's header to its end marker: input that ends now cuts
  // the archive.
  bool inBlock() const;
  // With setKeepTrailing on, once decompress returned true: the bytes after
  // the last block.
  const std::string& trailing() const;

  // Takes all of [in, in + inSize) and writes uncompressed bytes to
  // [out, out + outSize), advancing in and out and shrinking the sizes. It
  // stops when the output is full or the input taken so far allows no more.
  // finish: the archive ends with what this call is given. Returns true once
  // finish was given and all the data have been handed out. in may be null
  // when inSize is 0, out when outSize is 0. Errors: those of
  // decompressBuffer, "StreamDecompressor: input after the end",
  // "StreamDecompressor: null buffer". When it throws, out and outSize still
  // tell what was written before the failure (data not yet checked against a
  // stored SHA-1).
  bool decompress(const char*& in, size_t& inSize, char*& out, size_t& outSize, bool finish);
  // The same for callers that collect the data in a string: takes size bytes
  // at data and returns the uncompressed bytes they allow.
  std::string decompress(const void* data, size_t size);
  // Ends the input and returns the rest of the data.
  std::string finish();

  struct LIBVESK_LOCAL State;  // defined in stream.cpp

 private:
  std::unique_ptr<State> s;
};

}  // namespace libvesk

#endif  // LIBVESK_LIBVESK_H
