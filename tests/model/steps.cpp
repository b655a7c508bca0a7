/*
 * Turns operation steps into text lines and back, draws random step lists from a seed, and cuts a
 * failing list down. Generate and GenerateBusy build steps within the limits Parse sets, so Format
 * can print them and ParseAll can read them again; Shrink takes such a list and the caller's test
 * and returns a shorter one that still fails. Both text directions look words up in kNames. No
 * state outlives a call: each generator has its own random engine, and the order of its draws is
 * part of its result.
 */
#include "model/steps.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace model {
namespace {

struct Name {
  Kind kind;
  const char* word;
};
// A Kind without a row here prints as "?", which Parse refuses, so a new Kind needs a row as well
// as its cases in Format and Parse.
constexpr Name kNames[] = {{Kind::kMkdir, "mkdir"},       {Kind::kRmdir, "rmdir"},
                           {Kind::kUnlink, "unlink"},     {Kind::kRename, "rename"},
                           {Kind::kOpen, "open"},         {Kind::kWrite, "write"},
                           {Kind::kTruncate, "truncate"}, {Kind::kTruncatePath, "truncate-path"},
                           {Kind::kRead, "read"},         {Kind::kClose, "close"},
                           {Kind::kSync, "sync"},         {Kind::kRestart, "restart"},
                           {Kind::kRemote, "remote"},     {Kind::kLand, "land"},
                           {Kind::kRemoteRename, "remote-rename"}};

const char* Word(Kind k) {
  for (const auto& n : kNames)
    if (n.kind == k) return n.word;
  return "?";
}

bool ValidSlot(int slot) { return slot >= 0 && slot < kSlots; }

bool ValidFlags(const std::string& f) { return f.find_first_not_of("ctaxr") == std::string::npos; }

// Relative, no empty, "." or ".." component: a step never leaves its folder.
bool ValidPath(const std::string& p) {
  // The last character needs its own check because getline yields no empty part after a trailing
  // slash: "a/" would give just "a" and pass the loop.
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  std::istringstream in(p);
  std::string part;
  while (std::getline(in, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// A step kind drawn at random, each as often as its weight says.
struct Weighted {
  Kind kind;
  int weight;
};
// Draws r below the sum of the weights and takes each weight off r until r falls inside one. With
// weights 18, 20, 4 and r = 20, the first entry leaves r = 2, which is below 20, so the second
// kind is chosen. The sum must be above zero, as pick divides by it.
template <size_t N, class Pick>
Kind PickKind(const Weighted (&weights)[N], Pick& pick) {
  int total = 0;
  for (const auto& w : weights) total += w.weight;
  int r = pick(total);
  for (const auto& w : weights) {
    if (r < w.weight) return w.kind;
    r -= w.weight;
  }
  return weights[N - 1].kind;
}

}  // namespace

std::string Format(const Step& s) {
  std::ostringstream out;
  out << Word(s.kind);
  switch (s.kind) {
    case Kind::kMkdir:
    case Kind::kRmdir:
    case Kind::kUnlink: out << ' ' << s.path; break;
    case Kind::kRename:
    case Kind::kRemoteRename: out << ' ' << s.path << ' ' << s.to; break;
    // Empty flags become "-" because Parse reads fields split by white space and would otherwise
    // find one too few.
    case Kind::kOpen: out << ' ' << s.slot << ' ' << s.path << ' ' << (s.flags.empty() ? "-" : s.flags); break;
    case Kind::kWrite: out << ' ' << s.slot << ' ' << s.offset << ' ' << s.length << ' ' << s.fill; break;
    case Kind::kTruncate: out << ' ' << s.slot << ' ' << s.offset; break;
    case Kind::kTruncatePath: out << ' ' << s.path << ' ' << s.offset; break;
    case Kind::kRead: out << ' ' << s.slot << ' ' << s.offset << ' ' << s.length; break;
    case Kind::kClose: out << ' ' << s.slot; break;
    case Kind::kRemote: out << ' ' << s.path << ' ' << s.length << ' ' << s.fill; break;
    case Kind::kSync:
    case Kind::kRestart:
    case Kind::kLand: break;
  }
  return out.str();
}

std::string Format(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) out += Format(s) + "\n";
  return out;
}

std::optional<Step> Parse(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  Step s;
  bool known = false;
  for (const auto& n : kNames)
    if (word == n.word) s.kind = n.kind, known = true;
  if (!known) return std::nullopt;
  bool ok = true;
  switch (s.kind) {
    case Kind::kMkdir:
    case Kind::kRmdir:
    case Kind::kUnlink: ok = bool(in >> s.path) && ValidPath(s.path); break;
    case Kind::kRename:
    case Kind::kRemoteRename: ok = bool(in >> s.path >> s.to) && ValidPath(s.path) && ValidPath(s.to); break;
    case Kind::kOpen:
      ok = bool(in >> s.slot >> s.path >> s.flags) && ValidSlot(s.slot) && ValidPath(s.path);
      if (s.flags == "-") s.flags.clear();
      ok = ok && ValidFlags(s.flags);
      break;
    case Kind::kWrite:
      ok = bool(in >> s.slot >> s.offset >> s.length >> s.fill) && ValidSlot(s.slot) && s.offset >= 0 &&
           s.length > 0 && s.length <= (64 << 20);
      break;
    case Kind::kTruncate: ok = bool(in >> s.slot >> s.offset) && ValidSlot(s.slot) && s.offset >= 0; break;
    case Kind::kTruncatePath: ok = bool(in >> s.path >> s.offset) && ValidPath(s.path) && s.offset >= 0; break;
    case Kind::kRead:
      ok = bool(in >> s.slot >> s.offset >> s.length) && ValidSlot(s.slot) && s.offset >= 0 && s.length > 0 &&
           s.length <= (64 << 20);
      break;
    case Kind::kClose: ok = bool(in >> s.slot) && ValidSlot(s.slot); break;
    case Kind::kRemote:
      ok = bool(in >> s.path >> s.length >> s.fill) && ValidPath(s.path) && s.length > 0 && s.length <= (64 << 20);
      break;
    case Kind::kSync:
    case Kind::kRestart:
    case Kind::kLand: break;
  }
  // A leftover word fails the whole line, so "close 1 2" is refused rather than read as "close 1".
  std::string rest;
  if (!ok || (in >> rest)) return std::nullopt;
  return s;
}

std::optional<std::vector<Step>> ParseAll(const std::string& text, int* bad_line) {
  std::vector<Step> out;
  std::istringstream in(text);
  std::string line;
  // n counts skipped lines too, so bad_line is the line's place in the text, from 1. Text without
  // steps gives an empty list, not nullopt.
  for (int n = 1; std::getline(in, line); ++n) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto s = Parse(line);
    if (!s) {
      if (bad_line) *bad_line = n;
      return std::nullopt;
    }
    out.push_back(*s);
  }
  return out;
}

// Each letter depends on the file position and fill alone, so writes with the same fill agree
// where they overlap. For fill 7 and offset 10 the first byte is (49 + 10) % 26 = 7, an 'h'; at
// position 23 the inner remainder wraps to 0, which gives 23, an 'x'. The pattern repeats after 23
// bytes, and fills 26 apart look the same.
std::string Bytes(const Step& s) {
  std::string out(static_cast<size_t>(s.length), '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>('a' + (s.fill * 7 + (s.offset + static_cast<int64_t>(i)) % 23) % 26);
  return out;
}

std::vector<Step> Generate(uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  // The argument must be above zero, as it is the divisor. Each call uses up one random number, so
  // adding or moving a pick changes the later steps of the same seed.
  auto pick = [&](int below) { return static_cast<int>(rng() % static_cast<uint64_t>(below)); };
  auto path = [&] {
    static const char* const parts[] = {"a", "b", "c.txt"};
    // Depth 1 comes up in 0.6 * 0.8 = 48 % of draws, depth 2 in 44 %, depth 3 in 8 %. That makes 3
    // + 9 + 27 = 39 possible paths, and "c.txt" can be a folder in them too.
    int depth = 1 + (pick(10) >= 6) + (pick(10) >= 8);
    std::string p;
    for (int i = 0; i < depth; ++i) p += std::string(i ? "/" : "") + parts[pick(3)];
    return p;
  };
  // Mostly small writes; now and then one that spans slices and upload parts.
  auto size = [&]() -> int64_t {
    int r = pick(100);
    if (r < 70) return 1 + pick(600);
    if (r < 95) return 1 + pick(64 << 10);
    return (4 << 20) + pick(5 << 20);
  };
  static const Weighted weights[] = {{Kind::kOpen, 18},   {Kind::kWrite, 20},       {Kind::kTruncate, 4},
                                     {Kind::kTruncatePath, 3}, {Kind::kRead, 8},    {Kind::kClose, 12},
                                     {Kind::kMkdir, 9},   {Kind::kRmdir, 4},        {Kind::kUnlink, 6},
                                     {Kind::kRename, 12}, {Kind::kSync, 2},         {Kind::kRestart, 1},
                                     {Kind::kRemote, 3},  {Kind::kLand, 4},         {Kind::kRemoteRename, 2}};
  static const char* const flags[] = {"c", "c", "c", "ct", "ct", "", "", "ca", "ca", "cx", "r"};
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) {
    Step s;
    s.kind = PickKind(weights, pick);
    s.slot = pick(kSlots);
    switch (s.kind) {
      case Kind::kMkdir:
      case Kind::kRmdir:
      case Kind::kUnlink: s.path = path(); break;
      case Kind::kRename:
      case Kind::kRemoteRename: s.path = path(), s.to = path(); break;
      case Kind::kOpen: s.path = path(), s.flags = flags[pick(std::size(flags))]; break;
      case Kind::kWrite:
        s.length = size();
        // One write in four starts at 0 outright; another may start past twice its own length and
        // leave a gap. The largest bound, about 18 MiB, still fits an int.
        s.offset = pick(4) == 0 ? 0 : pick(static_cast<int>(s.length) * 2 + 100);
        s.fill = pick(100);
        break;
      case Kind::kTruncate:
      case Kind::kTruncatePath:
        if (s.kind == Kind::kTruncatePath) s.path = path();
        s.offset = pick(3) == 0 ? 0 : pick(8 << 10);
        break;
      case Kind::kRead:
        s.offset = pick(8 << 10);
        s.length = 1 + pick(16 << 10);
        break;
      case Kind::kRemote:
        s.path = path();
        s.length = 1 + pick(2000);
        s.fill = pick(100);
        break;
      case Kind::kClose:
      case Kind::kSync:
      case Kind::kRestart:
      case Kind::kLand: break;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<Step> GenerateBusy(uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int below) { return static_cast<int>(rng() % static_cast<uint64_t>(below)); };
  auto anyPath = [&] { return std::string(pick(2) ? "" : "d/") + "f" + std::to_string(pick(16)); };
  // Names made so far (as far as the steps go without failing): most steps
  // act on one of them, so renames and deletes meet files, often ones whose
  // uploads still wait.
  std::vector<std::string> made;
  auto path = [&] { return !made.empty() && pick(5) ? made[static_cast<size_t>(pick(static_cast<int>(made.size())))]
                                                      : anyPath(); };
  auto forget = [&](const std::string& p) { std::erase(made, p); };
  auto size = [&]() -> int64_t { return pick(20) ? 1 + pick(3000) : 1 + pick(300 << 10); };
  static const Weighted weights[] = {{Kind::kOpen, 22}, {Kind::kWrite, 20}, {Kind::kTruncate, 6},
                                     {Kind::kRead, 8},  {Kind::kClose, 22}, {Kind::kRename, 16},
                                     {Kind::kUnlink, 9}, {Kind::kSync, 1}};
  static const char* const flags[] = {"c", "c", "ct", "ct", "", "ca", "ca", "r"};
  std::vector<Step> out;
  // This first step counts towards n and is returned even when n is 0.
  Step dir;
  dir.kind = Kind::kMkdir;
  dir.path = "d";
  out.push_back(dir);
  std::string renamedTo;  // the last rename's target, deleted or renamed again right after now and then
  while (static_cast<int>(out.size()) < n) {
    Step s;
    // After a rename, two times in three the next step hits its target: 0 deletes it, 1 renames it
    // on, 2 falls through to an ordinary draw. A follow-up rename sets renamedTo again, so chains
    // can form.
    if (const int next = renamedTo.empty() ? 2 : pick(3); next < 2) {
      s.kind = next == 0 ? Kind::kUnlink : Kind::kRename;
      s.path = renamedTo;
      renamedTo.clear();
      if (s.kind == Kind::kRename) {
        renamedTo = s.to = anyPath();
        forget(s.path);
        made.push_back(s.to);
      } else {
        forget(s.path);
      }
      out.push_back(s);
      continue;
    }
    renamedTo.clear();
    s.kind = PickKind(weights, pick);
    s.slot = pick(kSlots);
    switch (s.kind) {
      case Kind::kUnlink:
        s.path = path();
        forget(s.path);
        break;
      case Kind::kRename:
        s.path = path(), s.to = anyPath();
        renamedTo = s.to;
        forget(s.path);
        forget(s.to);
        made.push_back(s.to);
        break;
      case Kind::kOpen:
        s.flags = flags[pick(std::size(flags))];
        s.path = s.flags.find('c') != std::string::npos && pick(2) ? anyPath() : path();
        // Without create an open brings no new name into being. The search keeps a name from being
        // listed again, and so drawn more often, each time it is opened.
        if (s.flags.find('c') != std::string::npos && std::find(made.begin(), made.end(), s.path) == made.end())
          made.push_back(s.path);
        break;
      case Kind::kWrite:
        s.length = size();
        s.offset = pick(3) == 0 ? 0 : pick(static_cast<int>(s.length) + 4000);
        s.fill = pick(100);
        break;
      case Kind::kTruncate: s.offset = pick(3) == 0 ? 0 : pick(6000); break;
      case Kind::kRead:
        s.offset = pick(6000);
        s.length = 1 + pick(8000);
        break;
      default: break;
    }
    out.push_back(s);
  }
  return out;
}

// Leaves out one chunk at a time and keeps a cut if fails still holds; a pass without a cut halves
// the chunk. If just the sixth of 8 steps matters, chunks of 4 leave steps 5 to 8, chunks of 2
// leave 5 and 6, chunks of 1 leave the sixth. Given a consistent fails and enough budget, no
// further single step can be dropped from the result.
std::vector<Step> Shrink(const std::vector<Step>& steps, const std::function<bool(const std::vector<Step>&)>& fails,
                         int budget) {
  std::vector<Step> cur = steps;
  size_t chunk = std::max<size_t>(cur.size() / 2, 1);
  while (budget > 0) {
    bool cut = false;
    for (size_t at = 0; at < cur.size() && budget > 0;) {
      std::vector<Step> cand(cur.begin(), cur.begin() + static_cast<long>(at));
      cand.insert(cand.end(), cur.begin() + static_cast<long>(std::min(at + chunk, cur.size())), cur.end());
      // An empty candidate costs budget too, though fails is not asked about it, so a list with
      // steps never shrinks to none.
      --budget;
      if (!cand.empty() && fails(cand)) {
        // The position stays put after a cut, because the steps behind the chunk have moved up to
        // it.
        cur = std::move(cand);
        cut = true;
      } else {
        at += chunk;
      }
    }
    if (!cut) {
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  return cur;
}

}  // namespace model
