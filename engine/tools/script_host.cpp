// KorvaneScriptHost <script file>: runs a check script for the engine's
// script check, in a process of its own so that a script that loops, eats
// memory or crashes the interpreter can never block or harm the engine (the
// engine ends this process when the script's time limit passes).
//
// The script is JavaScript (duktape). It is run once, then its global
// function CheckFunction() is called without arguments and its result read
// as a Boolean: undefined, null and "" are false; a number is true when it is
// not 0; a text is true or false when it reads "true"/"false" (any letter
// case) or a number; a Boolean is itself. Anything else is an error.
//
// Prints exactly one line to standard output:
//   "PASS" or "FAIL" (exit code 0), or
//   "ERROR: <reason>" (exit code 2): a missing or unreadable file, a syntax
//   or runtime error, no CheckFunction, a result that is no Boolean, or the
//   interpreter running out of the memory a script may use.

#include <duktape.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>

namespace {

// What a script's heap may hold; beyond this an allocation fails and the
// script gets a RangeError instead of the machine's memory.
constexpr std::size_t kHeapLimit = 256u * 1024u * 1024u;
// The largest script file read.
constexpr std::size_t kMaxScriptSize = 16u * 1024u * 1024u;
// Reasons are cut to this length for the engine's log line.
constexpr std::size_t kMaxReason = 400;

std::size_t heapInUse = 0;

// Each block carries its size in front, so that the limit can be kept.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};

void* LimitedAlloc(void*, duk_size_t size) {
  if (size == 0) return nullptr;
  if (size > kHeapLimit || heapInUse + size > kHeapLimit) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  header->size = size;
  heapInUse += size;
  return header + 1;
}

void LimitedFree(void*, void* ptr) {
  if (!ptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  heapInUse -= header->size;
  std::free(header);
}

void* LimitedRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return LimitedAlloc(udata, size);
  if (size == 0) {
    LimitedFree(udata, ptr);
    return nullptr;
  }
  BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  const std::size_t old = header->size;
  if (size > old && (size > kHeapLimit || heapInUse + (size - old) > kHeapLimit)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
  if (!moved) return nullptr;
  moved->size = size;
  heapInUse = heapInUse - old + size;
  return moved + 1;
}

// One printable line: control characters become blanks, long texts are cut.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (text.size() > kMaxReason) text = text.substr(0, kMaxReason) + "...";
  return text;
}

[[noreturn]] void Finish(const std::string& line, int code) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(code);
}

[[noreturn]] void Fail(const std::string& reason) { Finish("ERROR: " + OneLine(reason), 2); }

void Fatal(void*, const char* message) { Fail(std::string("the script interpreter failed: ") + (message ? message : "")); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A text's Boolean value; empty when it reads as none.
std::optional<bool> TextAsBoolean(const std::string& raw) {
  const std::string text = Lower(Trim(raw));
  if (text.empty() || text == "false") return false;
  if (text == "true") return true;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end && *end == '\0' && !std::isnan(number)) return number != 0;
  return std::nullopt;
}

// The error on top of the stack as one text.
std::string ErrorText(duk_context* ctx) {
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "stack");
    if (duk_is_string(ctx, -1)) {
      std::string stack = duk_get_string(ctx, -1);
      duk_pop(ctx);
      return stack.substr(0, stack.find('\n'));
    }
    duk_pop(ctx);
  }
  return duk_safe_to_string(ctx, -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: KorvaneScriptHost <script file>");
  const std::string fileName = argv[1];

  std::ifstream in(fileName, std::ios::binary);
  if (!in) Fail("the script file \"" + fileName + "\" cannot be read");
  std::string source;
  source.reserve(4096);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    source.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (source.size() > kMaxScriptSize) Fail("the script file \"" + fileName + "\" is larger than 16 MB");
  }
  if (in.bad()) Fail("the script file \"" + fileName + "\" cannot be read");

  duk_context* ctx = duk_create_heap(LimitedAlloc, LimitedRealloc, LimitedFree, nullptr, Fatal);
  if (!ctx) Fail("the script interpreter cannot be started");

  // Compile and run the script's top level, which defines CheckFunction.
  duk_push_lstring(ctx, source.data(), source.size());
  duk_push_string(ctx, fileName.c_str());
  if (duk_pcompile(ctx, 0) != 0) Fail(ErrorText(ctx));
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) Fail(ErrorText(ctx));
  duk_pop(ctx);

  if (!duk_get_global_string(ctx, "CheckFunction") || !duk_is_callable(ctx, -1))
    Fail("the script defines no function CheckFunction");
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) Fail(ErrorText(ctx));

  std::optional<bool> result;
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL:
      result = false;
      break;
    case DUK_TYPE_BOOLEAN:
      result = duk_get_boolean(ctx, -1) != 0;
      break;
    case DUK_TYPE_NUMBER: {
      const double number = duk_get_number(ctx, -1);
      result = !std::isnan(number) && number != 0;
      break;
    }
    case DUK_TYPE_STRING: {
      duk_size_t length = 0;
      const char* text = duk_get_lstring(ctx, -1, &length);
      result = TextAsBoolean(std::string(text, length));
      if (!result) Fail("CheckFunction returned \"" + std::string(text, length) + "\", which is no Boolean");
      break;
    }
    default:
      Fail("CheckFunction returned " + std::string(duk_safe_to_string(ctx, -1)) + ", which is no Boolean");
  }
  // The heap is left to the end of the process: nothing is written after this.
  Finish(*result ? "PASS" : "FAIL", 0);
}
