/*
 * Records a run's file changes beside the board's file system instead of in it: names go into
 * maps, written bytes into OverlayStorage. Opening, creating, moving or removing a name starts at
 * Locate, whose Place carries the overlay's entry or, without one, leaves the answer to the board.
 * Entries and handles refer by number to shared Objects, and a board file's bytes are copied in
 * when first written or truncated. SetEntries and Recount keep name counts and the space of each
 * file system in step. Calls decide before they act, so a probe runs the same code with no handle
 * to fill.
 */
#include "platform/overlay_env.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/overlay_storage.h"

namespace vantor {
namespace {

// The POSIX platform's answers without a name of their own (errno values).
constexpr PlatformStatus kBadHandle = 9;     // EBADF
constexpr PlatformStatus kCrossDevice = 18;  // EXDEV
constexpr PlatformStatus kInvalid = 22;      // EINVAL
constexpr PlatformStatus kLinkLoop = 40;     // ELOOP
// Locate looks at up to 41 names, depths 0 to 40, before it answers kLinkLoop.
constexpr int kMaxLinkDepth = 40;
// The size of the buffer through which CopyIn moves a board file, so a large file is never held
// whole there.
constexpr size_t kCopyBytes = size_t{64} * 1024;
// The device of the identities the overlay makes up for its own files: no
// file system of the board has it.
constexpr uint64_t kOverlayDevice = ~uint64_t{0};

// Overlay handles of every OverlayEnv come from one counter, apart from the
// board's descriptors and from the in-memory platform's handles.
FileHandle NextHandle() {
  static FileHandle next = 1'900'000'000;
  return next++;
}

// Names as the file system compares them: Windows ignores case.
std::string Folded(std::string text) {
#ifdef _WIN32
  // The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
  // char can have.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
  return text;
}


// Rounds up to whole blocks: 4097 bytes with 4096-byte blocks give (4097 + 4095) / 4096 = 2
// blocks, 8192 bytes. Zero bytes stay zero, and a block size of 0 leaves the count as it is
// instead of dividing by it.
uint64_t RoundUp(uint64_t bytes, uint64_t block) {
  return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

}  // namespace

// Everything the overlay knows. The maps refer to each other by key or number, while Place and
// many local references point straight into them. That relies on std::map, which keeps its
// elements in place when others are added; a container that moves its elements would leave them
// dangling.
struct OverlayEnv::State {
  // A directory of the board, by the text the run spelt it with.
  struct Directory {
    PlatformStatus status = kStatusOk;  // 3: no such directory
    std::string probe;                  // the text to ask the board with
    std::string key;                    // the same for every spelling
    // Set once the board was asked for the file system, whatever it answered, so it is asked once
    // for each spelling of the directory.
    bool fs_asked = false;
    PlatformStatus fs_status = kStatusOk;
    uint64_t fs = 0;
  };
  // What one name of the overlay leads to.
  struct Entry {
    // kRemoved is the default, so a plain Entry{} hides the board's name. That is how Rename and
    // Remove clear the name they take away.
    enum class Kind { kRemoved, kFile, kLink } kind = Kind::kRemoved;
    int object = 0;    // kFile; kLink: a file made through the dangling link
    std::string link;  // kLink: the board name the link was found at
    std::string shown; // the name's last part as first spelt
    std::string directory;  // the directory's text as first spelt
  };
  // A file (an inode): its bytes, length, metadata and names.
  struct Object {
    // The object's key in `objects`. Numbers are handed out upwards and not used again, so an old
    // number cannot come to mean another file.
    int id = 0;
    bool from_board = false;
    std::string board_name;  // a board name of it, links followed
    // Stays with the file when the overlay renames it, so Identity gives the same answer under the
    // new name.
    FileIdentity board_id;
    bool board_id_known = false;
    // Its bytes are still the board file's (nothing written yet).
    bool board_backed = false;
    FileHandle board_handle = kNoFile;
    // Switches Allocation from the board's own figure to the length in whole blocks. A file the
    // run made starts out modified.
    bool modified = false;
    int64_t length = -1;  // -1: not asked of the board yet
    OverlayStorage::Content content;
    uint64_t fs = 0;
    std::string directory;  // a directory that holds it, for the board's questions
    // What the file took on the board at first sight. Recount subtracts it, so that only the run's
    // effect on the space is counted.
    uint64_t board_allocated = 0;
    // For a board file this starts at the board's link count, so removing one of two hard links
    // leaves 1 and frees nothing.
    int64_t names = 0;
    int open = 0;
    // Signed, because shrinking or removing a board file gives space back: a file of 8192 bytes on
    // the board counts as -8192 once its last name and handle are gone.
    int64_t counted = 0;  // what it adds to its file system's taken space now
    // Once set, LoadMeta leaves mode and owner alone, which protects values the run has set since.
    bool meta_known = false;
    PlatformStatus mode_status = kStatusOk;
    uint32_t mode = 0644;
    PlatformStatus owner_status = kStatusOk;
    FileOwner owner;
  };
  // One open handle of the run. It holds the object's number, and the name as the run gave it, for
  // the events told later.
  struct Handle {
    int object = 0;
    std::string name;
    FileAccess access;
    // True for locks and for opens that do not share with writers; LockConflicts compares it with
    // each new request.
    bool exclusive = false;
    // The furthest offset read up to, not a sum: reading bytes 0 to 100 twice leaves 100.
    uint64_t read = 0;
    bool written = false;
  };
  // Where a name leads.
  struct Place {
    PlatformStatus status = kStatusOk;  // 3: no such directory; 40: a loop of links
    std::string name;                   // the name to ask the board about
    Directory* dir = nullptr;           // null: a name the overlay never holds
    std::string last;
    std::string last_key;
    const Entry* entry = nullptr;  // null: the board decides
  };
  enum class Thing { kMissing, kFile, kLink, kDirectory };
  enum class Change { kRemove, kRenameOver, kRenameNoReplace, kExchange, kLink };

  State(OverlayEnv& owner, Env& board_env, Env* scratch, std::string scratch_directory)
      : self(owner), board(board_env), storage(scratch, std::move(scratch_directory)) {}

  // The listener and the flags for exchange and hard link support are read through this at each
  // use, so changing them on the OverlayEnv takes effect at once.
  OverlayEnv& self;
  Env& board;
  OverlayStorage storage;
  std::map<std::string, Directory> directories;
  std::map<std::string, std::map<std::string, Entry>> entries;  // directory key, last part
  std::map<std::string, PlatformStatus> takes_names;            // by directory key
  std::map<int, Object> objects;
  std::map<std::string, int> board_objects;  // board identity (or name) to object
  // Starts at 1 because 0 stands for "no object of the overlay" in entries, places and answers.
  int next_object = 1;
  // Cleared when the board says it has no identities; Identity then gives none for the overlay's
  // own files either, so that both kinds answer alike.
  bool identities_supported = true;
  std::map<FileHandle, Handle> handles;
  std::map<uint64_t, OverlaySpace> spaces;
  // The file systems in the order they were first met, which is the order Space() lists them in;
  // the map itself is sorted by number.
  std::vector<uint64_t> space_order;
  std::string output;
  std::string error_output;

  void Emit(const OverlayEvent& event) const {
    if (self.listener) self.listener(event);
  }

  // --- Names ---------------------------------------------------------------

  Directory& DirectoryAt(const std::string& text) {
    // The answer is kept by the exact text, a missing directory's included, so the board is asked
    // once for each spelling and a directory that appears later is not noticed.
    auto found = directories.find(text);
    if (found != directories.end()) return found->second;
    Directory dir;
    dir.probe = text.empty() ? std::string(".") : text;
    if (board.KindOf(dir.probe) != NameKind::kDirectory) {
      dir.status = kStatusPathNotFound;
    } else {
      FileIdentity id;
      const PlatformStatus status = board.IdentityOf(dir.probe, &id);
      if (status == kStatusOk) {
        // Spellings of one directory, such as "a/" and "./a/", get one key here, so an entry made
        // through either is found through both. The leading i or p keeps an identity from being
        // equal to a path.
        dir.key = "i" + std::to_string(id.device) + ":" + std::to_string(id.node);
      } else {
        if (status == kStatusNotSupported) identities_supported = false;
        // Without an identity the resolved path has to serve as the key, folded because two
        // spellings that differ only in case are one directory on Windows.
        dir.key = "p" + Folded(board.ResolveLinks(dir.probe));
      }
    }
    return directories.emplace(text, std::move(dir)).first->second;
  }

  // The name's own place, no link followed.
  Place PlaceOf(const std::string& name) {
    Place place;
    place.name = name;
    const size_t end = name.find_last_of(kPathSeparators);
    // The separator stays in the directory's text: "a/b" splits into "a/" and "b". For "/b" the
    // text is "/"; without the separator it would be empty, which DirectoryAt takes for the
    // current directory.
    const std::string dir_text = end == std::string::npos ? std::string() : name.substr(0, end + 1);
    place.last = end == std::string::npos ? name : name.substr(end + 1);
    // A system call that takes a C string would stop at an embedded null character and act on
    // another name, so such a name is refused together with the empty one.
    if (name.empty() || name.find('\0') != std::string::npos) {
      place.status = kStatusPathNotFound;
      return place;
    }
    // Here `dir` stays null while the status is good. Callers must test for that before they use
    // `dir`: they pass the name to the board or refuse it.
    if (place.last.empty() || place.last == "." || place.last == "..") return place;
    Directory& dir = DirectoryAt(dir_text);
    if (dir.status != kStatusOk) {
      place.status = dir.status;
      return place;
    }
    place.dir = &dir;
    place.last_key = Folded(place.last);
    place.entry = EntryAt(place);
    return place;
  }

  // Where `name` leads, links followed (in the overlay and on the board)
  // when `follow`.
  Place Locate(const std::string& name, bool follow) {
    std::string current = name;
    for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
      Place place = PlaceOf(current);
      // A place with an error also has no directory, so this returns errors as well as names such
      // as "..".
      if (!follow || place.dir == nullptr) return place;
      std::string target;
      if (place.entry != nullptr) {
        // A link with an object is one the run created a file through. The search ends at it,
        // because the file exists in the overlay only and the board would still call the link
        // dangling.
        if (place.entry->kind != Entry::Kind::kLink || place.entry->object != 0) return place;
        // The link is resolved from the board name it was found at, even after the overlay moved
        // it, since a relative target counts from the link's own directory.
        target = board.ResolveLinks(place.entry->link);
        if (target == place.entry->link) return place;  // dangling
      } else {
        if (!board.IsSymbolicLink(current)) return place;
        target = board.ResolveLinks(current);
        if (target == current) return place;  // dangling, or a loop
      }
      // The target goes through PlaceOf again rather than straight to the board, because the
      // overlay may have removed or replaced it.
      current = std::move(target);
    }
    Place loop;
    loop.status = kLinkLoop;
    loop.name = name;
    return loop;
  }

  // The file a place leads to in the overlay; 0 when none or the board's.
  static int ObjectAt(const Place& place) {
    // Also 0 for a link entry that no file was made through, so callers that need to tell "nothing
    // here" from "ask the board" must look at place.entry too.
    if (place.entry == nullptr || place.entry->kind == Entry::Kind::kRemoved) return 0;
    return place.entry->object;
  }

  // What is at the place itself, no link followed.
  Thing ThingAt(const Place& place) {
    if (place.entry != nullptr) {
      switch (place.entry->kind) {
        case Entry::Kind::kRemoved:
          return Thing::kMissing;
        case Entry::Kind::kFile:
          return Thing::kFile;
        case Entry::Kind::kLink:
          return Thing::kLink;
      }
    }
    // Asked before the kind, so that a link is told as a link and not as what it leads to.
    if (board.IsSymbolicLink(place.name)) return Thing::kLink;
    switch (board.KindOf(place.name)) {
      case NameKind::kFile:
        return Thing::kFile;
      case NameKind::kDirectory:
        return Thing::kDirectory;
      case NameKind::kMissing:
        break;
    }
    return Thing::kMissing;
  }

  // Whether the directory takes new names: what creating a name there that
  // nobody has would answer (5, or 150 on a read-only file system where the
  // board can tell).
  PlatformStatus TakesNames(const Directory& dir) {
    // Kept by directory key for the overlay's whole life, so all spellings share one answer and
    // the board is probed once.
    auto known = takes_names.find(dir.key);
    if (known != takes_names.end()) return known->second;
    PlatformStatus status = board.CanCreateIn(dir.probe) ? kStatusOk : kStatusAccessDenied;
    const std::string base = dir.probe == "." ? std::string() : DirectoryPrefix(dir.probe);
    // Looks for a name that is free on the board, since a taken one would be refused for that and
    // tell nothing about the directory. If all eight are taken, the answer from CanCreateIn
    // stands.
    for (int n = 0; n < 8; ++n) {
      const std::string free_name = base + ".vantor-overlay-probe-" + std::to_string(n);
      if (board.KindOf(free_name) != NameKind::kMissing || board.IsSymbolicLink(free_name)) {
        continue;
      }
      status = board.ProbeCreate(free_name, FileAccess{}, true);
      break;
    }
    takes_names.emplace(dir.key, status);
    return status;
  }

  // --- Space -----------------------------------------------------------------

  uint64_t FileSystemOf(Directory& dir) {
    if (!dir.fs_asked) {
      dir.fs_asked = true;
      dir.fs_status = board.FileSystemId(dir.probe, &dir.fs);
    }
    // Run on each call so that `spaces` holds this file system: Allocation, Recount and
    // LengthThatFits look it up with at(), which throws for an unknown one.
    SpaceAt(dir.fs, dir.probe);
    return dir.fs;
  }

  // Measures a file system at first sight and keeps that as the baseline. Free space is later
  // worked out as free_at_start less taken_now, so space that others take or free on the board
  // afterwards does not show.
  OverlaySpace& SpaceAt(uint64_t fs, const std::string& directory) {
    auto found = spaces.find(fs);
    if (found != spaces.end()) return found->second;
    OverlaySpace space;
    space.file_system = fs;
    space.directory = directory;
    Env::SpaceFacts facts;
    // A block size of 0 counts as no answer, and the default of OverlaySpace stays.
    if (board.SpaceOf(directory, &facts) == kStatusOk && facts.block_size > 0) {
      space.block_size = facts.block_size;
    }
    space.free_known = board.FreeSpace(directory, &space.free_at_start) == kStatusOk;
    space_order.push_back(fs);
    return spaces.emplace(fs, space).first->second;
  }

  // The bytes the object holds on its file system now. A file with no name but an open handle
  // still takes its space, as on POSIX, and gives it up at the last close.
  uint64_t Allocation(const Object& object) const {
    const bool alive = object.names > 0 || object.open > 0;
    if (!alive) return 0;
    // An unmodified board file keeps the board's figure, because a sparse file can take less than
    // its length suggests.
    if (object.from_board && !object.modified) return object.board_allocated;
    return RoundUp(static_cast<uint64_t>(std::max<int64_t>(object.length, 0)),
                   spaces.at(object.fs).block_size);
  }

  // Brings the file system's count up to date with the object; frees what
  // no name and no handle holds any more.
  void Recount(int id) {
    // The object may be gone already: SetEntries can pass the same number twice, and the first
    // pass may have freed it.
    auto found = objects.find(id);
    if (found == objects.end()) return;
    Object& object = found->second;
    OverlaySpace& space = spaces.at(object.fs);
    // For example, a board file of 8192 bytes cut to 3 bytes now takes one block of 4096, so it
    // counts 4096 - 8192 = -4096.
    const int64_t counted = static_cast<int64_t>(Allocation(object)) -
                            static_cast<int64_t>(object.from_board ? object.board_allocated : 0);
    // Only the difference from the last count is added, so calling this again without a change
    // does nothing.
    space.taken_now += counted - object.counted;
    space.peak = std::max(space.peak, space.taken_now);
    object.counted = counted;
    if (object.names > 0 || object.open > 0) return;
    storage.Free(object.content);
    // A board file's object stays, because board_objects still leads to its number. One the run
    // made is erased, so a caller's reference to it is dead after this.
    if (!object.from_board) objects.erase(found);
  }

  // The length up to which `object` may grow before its file system is
  // full; `wanted` when it may grow that far.
  uint64_t LengthThatFits(const Object& object, uint64_t wanted) const {
    const OverlaySpace& space = spaces.at(object.fs);
    if (!space.free_known) return wanted;
    const uint64_t block = space.block_size;
    const uint64_t now = Allocation(object);
    const uint64_t then = RoundUp(wanted, block);
    // Growth inside blocks already counted needs no room, so it succeeds even on a full file
    // system.
    if (then <= now) return wanted;
    const int64_t room =
        static_cast<int64_t>(space.free_at_start) - space.taken_now;
    if (static_cast<int64_t>(then - now) <= room) return wanted;
    // Only whole blocks can be used. With 4096-byte blocks, 4096 bytes held, 20000 wanted and a
    // room of 10000, the 16384 more do not fit; 2 blocks do, and the answer is 4096 + 8192 =
    // 12288.
    const uint64_t blocks = room > 0 ? static_cast<uint64_t>(room) / block : 0;
    return std::min(wanted, now + blocks * block);
  }

  // --- Files -------------------------------------------------------------------

  Object& NewObject(Directory& dir, bool owner_only) {
    // The new object has no name and no handle yet. The caller must give it a name before anything
    // recounts it, or Recount would erase it while the reference is still in use.
    const int id = next_object++;
    Object& object = objects[id];
    object.id = id;
    object.length = 0;
    object.modified = true;
    // There is no board file to ask, so LoadMeta must not try to open one.
    object.meta_known = true;
#ifdef _WIN32
    // No permission bits there: a file the run makes reads as writable,
    // and has no owner to tell.
    (void)owner_only;
    object.mode = 0666;
    object.owner_status = kStatusNotSupported;
#else
    object.mode = owner_only ? 0600 : 0644;
#endif
    object.fs = FileSystemOf(dir);
    object.directory = dir.probe;
    return object;
  }

  // The object of the board file `name` (no link, links on its way followed
  // by the board), made on first sight.
  int BoardObject(const std::string& name, Directory* dir) {
    // The identity decides which object it is, so two hard links of one board file share bytes,
    // locks and space. Where the board gives none, the resolved path is the key, and hard links
    // count as separate files.
    FileIdentity id;
    const bool known = board.IdentityOf(name, &id) == kStatusOk;
    // Built piece by piece: g++ 12 at -O3 sees a false overlap in
    // `"i" + std::to_string(...)`.
    std::string key(1, known ? 'i' : 'p');
    if (known) {
      key += std::to_string(id.device);
      key += ':';
      key += std::to_string(id.node);
    } else {
      key += Folded(board.ResolveLinks(name));
    }
    auto found = board_objects.find(key);
    if (found != board_objects.end()) return found->second;
    const int number = next_object++;
    Object& object = objects[number];
    object.id = number;
    object.from_board = true;
    object.board_name = name;
    object.board_id = id;
    object.board_id_known = known;
    object.board_backed = true;
    object.modified = false;
    // Stays -1 if the board does not tell the length; LengthOf then opens the file to find out.
    int64_t length = -1;
    board.KindAndLengthOf(name, &length);
    object.length = length;
    Env::SpaceFacts facts;
    if (board.SpaceOf(name, &facts) != kStatusOk) facts = {};
    object.board_allocated = facts.allocated;
    // At least 1, since a name was just found for it, even where the board tells no link count.
    object.names = std::max<int64_t>(1, facts.links);
    if (dir != nullptr) {
      object.fs = FileSystemOf(*dir);
      object.directory = dir->probe;
    } else {
      board.FileSystemId(name, &object.fs);
      SpaceAt(object.fs, name);
      object.directory = name;
    }
    board_objects.emplace(key, number);
    return number;
  }

  // Puts each entry at its place's name, counting the names of the files
  // they leave and lead to; all at once, so that a file whose names are
  // swapped never has none between the two.
  void SetEntries(std::initializer_list<std::pair<const Place*, Entry>> changes) {
    // The places must have a directory. In a rename over an existing file, `left` holds the
    // source's file and the replaced one, and `reached` the source's file again: the source ends
    // at the count it had, the replaced file one lower.
    std::vector<int> left;
    std::vector<int> reached;
    for (const auto& [place, entry] : changes) {
      if (const Entry* found = EntryAt(*place)) {
        // Only file entries count towards names. A link entry moves without touching the count of
        // the file made through it.
        if (found->kind == Entry::Kind::kFile) left.push_back(found->object);
      } else if (!board.IsSymbolicLink(place->name) &&
                 board.KindOf(place->name) == NameKind::kFile) {
        left.push_back(BoardObject(place->name, place->dir));
      }
      if (entry.kind == Entry::Kind::kFile) reached.push_back(entry.object);
    }
    // Both counts change before any Recount runs, and the gains come first. A file that loses one
    // name and gains another thus never reaches zero.
    for (int id : reached) ++objects.at(id).names;
    for (int id : left) --objects.at(id).names;
    for (const auto& [place, entry] : changes) {
      auto& in_dir = entries[place->dir->key];
      auto found = in_dir.find(place->last_key);
      Entry& slot = found != in_dir.end() ? found->second : in_dir[place->last_key];
      // A name that comes back, created again after a removal for instance, keeps its first
      // spelling. This is copied out before the assignment below overwrites it.
      const std::string shown = found != in_dir.end() ? found->second.shown : place->last;
      slot = entry;
      slot.shown = shown;
      slot.directory = place->dir->probe;
    }
    // Runs after the entries are in place, since it may erase a file that lost its last name and
    // no entry should lead to it then.
    for (int id : left) Recount(id);
    for (int id : reached) Recount(id);
  }

  // The single change goes through SetEntries too, so that the names are counted in one place.
  void SetEntry(const Place& place, const Entry& entry) { SetEntries({{&place, entry}}); }

  // The overlay's entry at the place's name now, or null.
  const Entry* EntryAt(const Place& place) const {
    auto in_dir = entries.find(place.dir->key);
    if (in_dir == entries.end()) return nullptr;
    auto found = in_dir->second.find(place.last_key);
    return found == in_dir->second.end() ? nullptr : &found->second;
  }

  // What may move from the place: its file or link as an entry.
  Entry EntryToMove(const Place& place) {
    // The place must hold a file or a link: a missing name would be taken for a board file.
    // Rename, Exchange and Link have Refusal check this, and SameFile asks ThingAt first.
    if (place.entry != nullptr) return *place.entry;
    Entry entry;
    if (board.IsSymbolicLink(place.name)) {
      entry.kind = Entry::Kind::kLink;
      // The link keeps the board name it is found under now, which Locate and AskOpen hand back to
      // the board after any number of moves.
      entry.link = place.name;
    } else {
      entry.kind = Entry::Kind::kFile;
      entry.object = BoardObject(place.name, place.dir);
    }
    return entry;
  }

  // The board file's mode and owner, once, from a handle of its own.
  void LoadMeta(Object& object) {
    if (object.meta_known) return;
    // An already open board handle is used as it is and left open; only a handle opened here is
    // closed at the end.
    FileHandle file = object.board_handle;
    bool own = false;
    if (file == kNoFile) {
      const PlatformStatus opened = board.OpenExisting(
          object.board_name, FileAccess{.write = false, .share_writers = true}, &file);
      if (opened != kStatusOk) {
        // Asked again next time; meanwhile the file tells nothing.
        object.mode_status = object.owner_status = opened;
        return;
      }
      own = true;
    }
    // Set even if one of the two questions below fails; that failure is kept as its status and
    // answered from then on.
    object.meta_known = true;
    object.mode_status = board.FileMode(file, &object.mode);
    object.owner_status = board.OwnerOfFile(file, &object.owner);
    if (own) board.Close(file);
  }

  // Opens the board file for its bytes, read-only and sharing.
  PlatformStatus OpenBoardBytes(Object& object, bool follow_links) {
    // Does nothing for a file whose bytes are in the overlay or whose board handle is already
    // open, so callers need not check before they call.
    if (!object.board_backed || object.board_handle != kNoFile) return kStatusOk;
    const FileAccess access{.write = false, .share_writers = true, .follow_links = follow_links};
    const PlatformStatus status =
        board.OpenExisting(object.board_name, access, &object.board_handle);
    if (status != kStatusOk) {
      object.board_handle = kNoFile;
      return status;
    }
    int64_t length = 0;
    // The length from the open handle replaces the one noted at first sight, so reads and copies
    // go by the file as it was opened.
    if (board.Length(object.board_handle, &length) == kStatusOk) object.length = length;
    LoadMeta(object);
    return kStatusOk;
  }

  void CloseBoardBytes(Object& object) {
    if (object.board_handle == kNoFile) return;
    board.Close(object.board_handle);
    object.board_handle = kNoFile;
  }

  // Opens the board file only if its length is still unknown, and closes it again unless it was
  // open before; a reader's handle must survive the question. An unknown length comes out as 0.
  int64_t LengthOf(Object& object) {
    if (object.length < 0 && object.board_backed) {
      const bool held = object.board_handle != kNoFile;
      if (OpenBoardBytes(object, true) == kStatusOk && !held) CloseBoardBytes(object);
    }
    return std::max<int64_t>(object.length, 0);
  }

  // The first change of a board file: its bytes come into the overlay.
  PlatformStatus CopyIn(Object& object, uint64_t keep) {
    // Only the first `keep` bytes are needed. Write passes UINT64_MAX for the whole file, while
    // Truncate passes its new length, so cutting a file to 0 reads nothing.
    if (!object.board_backed) return kStatusOk;
    // Mode and owner are taken along with the bytes, so the copy goes on answering with the board
    // file's own.
    LoadMeta(object);
    if (keep > 0) {
      if (PlatformStatus status = OpenBoardBytes(object, true)) return status;
      const uint64_t length = std::min<uint64_t>(keep, static_cast<uint64_t>(LengthOf(object)));
      std::vector<uint8_t> buffer(kCopyBytes);
      for (uint64_t at = 0; at < length;) {
        size_t done = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, length - at));
        if (PlatformStatus status = board.ReadAt(object.board_handle, static_cast<int64_t>(at),
                                                 buffer.data(), want, &done)) {
          // On a failed read the object is still board-backed and reads go on coming from the
          // board. The next attempt copies from the start again, over what was stored.
          return status;
        }
        // The file ended before its noted length. Without this the loop would never finish, since
        // `at` would stop growing.
        if (done == 0) break;
        storage.Write(object.content, at, buffer.data(), done);
        at += done;
      }
    }
    object.length = static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(object.length, 0)), keep));
    CloseBoardBytes(object);
    // Cleared only after the copy is complete: from here on Read, ReadAll and LengthOf go by the
    // overlay's own bytes and length.
    object.board_backed = false;
    object.modified = true;
    return kStatusOk;
  }

  // A request conflicts if it or any open handle of the same object is exclusive: two sharing
  // readers pass, but a lock on a file with any open handle is refused. Comparing objects and not
  // names makes hard links conflict as well.
  bool LockConflicts(int object, bool exclusive) const {
    return std::any_of(handles.begin(), handles.end(), [&](const auto& pair) {
      return pair.second.object == object && (exclusive || pair.second.exclusive);
    });
  }

  // The last step of opening, creating and locking; callers have checked for conflicts before it.
  // Recount runs after the handle is counted, so the object cannot be freed here.
  PlatformStatus HandOut(Object& object, const std::string& name, FileAccess access,
                         bool exclusive, FileHandle* file) {
    const FileHandle handle = NextHandle();
    handles[handle] = Handle{object.id, name, access, exclusive, 0, false};
    ++object.open;
    *file = handle;
    Recount(object.id);
    return kStatusOk;
  }

  Handle* HandleOf(FileHandle file) {
    auto found = handles.find(file);
    return found == handles.end() ? nullptr : &found->second;
  }

  // --- The calls -----------------------------------------------------------------
  // Each call that opens or creates decides first, as its probe answers,
  // and acts only when `file` is given.

  static Entry FileEntry(int id) {
    Entry entry;
    entry.kind = Entry::Kind::kFile;
    entry.object = id;
    return entry;
  }

  // What the board says of a file the overlay holds, after the run's own
  // handles of it, which keep each other out as on the board.
  PlatformStatus AskOfFile(int id, bool exclusive,
                           const std::function<PlatformStatus(const std::string&)>& ask) const {
    // The run's own handles are checked first, because the board does not know of them. A file the
    // run made has nothing on the board to ask about.
    if (LockConflicts(id, exclusive)) return kStatusAccessDenied;
    const Object& object = objects.at(id);
    return object.from_board ? ask(object.board_name) : kStatusOk;
  }

  // What opening the place would answer; `*id` is the overlay's file there
  // (0: the board's).
  PlatformStatus AskOpen(const Place& place, FileAccess access, int* id) {
    *id = 0;
    if (place.status != kStatusOk) return place.status;
    *id = ObjectAt(place);
    if (*id != 0) {
      return AskOfFile(*id, !access.share_writers, [&](const std::string& board_name) {
        FileAccess asked = access;
        // The name was already followed by Locate, so the board is asked about the file itself,
        // even where the caller wants links left alone.
        asked.follow_links = true;
        return board.ProbeOpenExisting(board_name, asked);
      });
    }
    if (place.entry == nullptr) {
      if (PlatformStatus status = board.ProbeOpenExisting(place.name, access)) return status;
      // The board may well open a directory, but the overlay hands out no handle for one.
      return place.dir == nullptr ? kStatusAccessDenied : kStatusOk;  // "." or ".."
    }
    // A link the open may not follow: the board's answer for it.
    if (place.entry->kind == Entry::Kind::kLink && !access.follow_links) {
      return board.ProbeOpenExisting(place.entry->link, access);
    }
    return kStatusFileNotFound;  // removed, or a link that leads nowhere
  }

  // Decides through AskOpen, then acts. A null `file` stops after the decision, before any object
  // is made or handle counted.
  PlatformStatus Open(const std::string& name, FileAccess access, FileHandle* file) {
    const Place place = Locate(name, access.follow_links);
    int id = 0;
    if (PlatformStatus status = AskOpen(place, access, &id)) return status;
    if (file == nullptr) return kStatusOk;
    if (id == 0) id = BoardObject(place.name, place.dir);
    const bool exclusive = !access.share_writers;
    // Needed after AskOpen too: without an entry it asked only the board, yet the same board file
    // may already be open in the overlay, which shows only once its object is found.
    if (LockConflicts(id, exclusive)) return kStatusAccessDenied;
    Object& object = objects.at(id);
    if (PlatformStatus status = OpenBoardBytes(object, access.follow_links)) return status;
    return HandOut(object, name, access, exclusive, file);
  }

  // Empties `object` for a create over it.
  void Empty(Object& object) {
    CloseBoardBytes(object);
    // A file emptied by a create keeps its mode and owner, so they are loaded from the board
    // before its bytes are given up. Its other names lead to the same object and find it empty as
    // well.
    LoadMeta(object);
    storage.Free(object.content);
    object.board_backed = false;
    object.modified = true;
    object.length = 0;
    Recount(object.id);
  }

  // What a create would answer at a place, and what it works on: a file
  // there to empty (`object`), or one to make, behind the dangling link
  // `link` when there is one.
  struct CreateAnswer {
    PlatformStatus status = kStatusOk;
    int object = 0;
    bool behind_link = false;
    std::string link;
  };
  // With no object given, an answer of kStatusOk tells Create to make a new file.
  static CreateAnswer Answer(PlatformStatus status, int object = 0) {
    CreateAnswer answer;
    answer.status = status;
    answer.object = object;
    return answer;
  }
  static CreateAnswer BehindLink(PlatformStatus status, const std::string& link) {
    CreateAnswer answer;
    answer.status = status;
    answer.behind_link = true;
    answer.link = link;
    return answer;
  }

  // For a name the overlay has no entry for. An exclusive create has been refused by then if the
  // board finds the name taken; the rest sorts out a dangling link, a free name and a file to
  // empty.
  CreateAnswer AskCreateOnBoard(const Place& place, FileAccess access, bool exclusive_create) {
    if (PlatformStatus status = board.ProbeCreate(place.name, access, exclusive_create)) {
      return Answer(status);
    }
    if (!exclusive_create && board.IsSymbolicLink(place.name)) {
      return BehindLink(kStatusOk, place.name);
    }
    if (board.KindOf(place.name) != NameKind::kFile) return Answer(kStatusOk);
    // The board's answer does not cover the run's own handles, so the file's object is looked up
    // and checked for conflicts too.
    const int id = BoardObject(place.name, place.dir);
    return Answer(LockConflicts(id, !access.share_writers) ? kStatusAccessDenied : kStatusOk, id);
  }

  CreateAnswer AskCreate(const Place& place, FileAccess access, bool exclusive_create) {
    if (place.status != kStatusOk) return Answer(place.status);
    if (place.dir == nullptr) {
      // "." or "..": a directory, never made into a file.
      const PlatformStatus status = board.ProbeCreate(place.name, access, exclusive_create);
      return Answer(status != kStatusOk ? status : kStatusAccessDenied);
    }
    if (place.entry == nullptr) return AskCreateOnBoard(place, access, exclusive_create);
    // The board cannot be asked about this name, since its file is still there. The question is
    // put to the directory instead.
    if (place.entry->kind == Entry::Kind::kRemoved) return Answer(TakesNames(*place.dir));
    if (exclusive_create) return Answer(kStatusAccessDenied);  // the name is taken
    const int id = ObjectAt(place);
    if (id == 0) {
      // Through a dangling link: the board says whether its target can be made.
      return BehindLink(board.ProbeCreate(place.entry->link, access, false), place.entry->link);
    }
    return Answer(AskOfFile(id, !access.share_writers,
                            [&](const std::string& board_name) {
                              return board.ProbeCreate(board_name, access, false);
                            }),
                  id);
  }

  // Create, with its event: an exclusive create never finds a board file,
  // so only a truncating one can tell that the file existed.
  PlatformStatus CreateAndTell(const std::string& name, FileAccess access, bool exclusive_create,
                               FileHandle* file) {
    *file = kNoFile;
    bool existed = false;
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kCreated;
    event.name = name;
    event.status = Create(name, access, exclusive_create, file, &existed);
    event.access = access;
    event.existed = existed;
    Emit(event);
    return event.status;
  }

  // Makes or empties a file as AskCreate decided. Emptying works on the existing object, so its
  // identity and hard links stay; only a new file needs an entry.
  PlatformStatus Create(const std::string& name, FileAccess access, bool exclusive_create,
                        FileHandle* file, bool* existed) {
    *existed = false;
    // An exclusive create does not follow a link: the link itself already takes the name.
    const Place place = Locate(name, !exclusive_create);
    const CreateAnswer answer = AskCreate(place, access, exclusive_create);
    if (answer.status != kStatusOk || file == nullptr) return answer.status;
    const bool exclusive = !access.share_writers;
    if (answer.object != 0) {
      Object& object = objects.at(answer.object);
      *existed = object.from_board;
      Empty(object);
      return HandOut(object, name, access, exclusive, file);
    }
    const int made = NewObject(*place.dir, access.owner_only).id;
    if (answer.behind_link) {
      // The file behind the link is no name the overlay tells apart: its
      // one name is counted here, for good.
      objects.at(made).names = 1;
      Entry entry;
      entry.kind = Entry::Kind::kLink;
      entry.link = answer.link;
      // With the object set, Locate stops at this link from now on and the name leads to the file
      // just made.
      entry.object = made;
      SetEntry(place, entry);
    } else {
      SetEntry(place, FileEntry(made));
    }
    // Looked up again by number after the entry is set. The name counted by then keeps the object
    // through any Recount.
    return HandOut(objects.at(made), name, access, exclusive, file);
  }

  // What locking the place would answer; `*id` is the file locked (0: one
  // to make).
  PlatformStatus AskLock(const Place& place, int* id) {
    *id = 0;
    if (place.status != kStatusOk || place.dir == nullptr) {
      // The board gives the reason where it has one. If it would allow the lock, the name still
      // cannot be held in the overlay and counts as no plain file.
      const PlatformStatus status = board.ProbeLockName(place.name);
      return status != kStatusOk ? status : kStatusNotPlainFile;
    }
    if (place.entry == nullptr) {
      if (PlatformStatus status = board.ProbeLockName(place.name)) return status;
      // A good answer with `*id` left at 0 means that the name is free, and Lock makes the file.
      if (board.KindOf(place.name) != NameKind::kFile) return kStatusOk;
      *id = BoardObject(place.name, place.dir);
      return LockConflicts(*id, true) ? kStatusAccessDenied : kStatusOk;
    }
    if (place.entry->kind == Entry::Kind::kLink) return kStatusNotPlainFile;
    *id = ObjectAt(place);
    if (*id != 0) {
      return AskOfFile(*id, true,
                       [&](const std::string& board_name) {
                         return board.ProbeLockName(board_name);
                       });
    }
    // The name was removed in the overlay, so the directory is asked as in AskCreate. A refused
    // lock is told as kStatusNoPermission here, not as the access error a create gives.
    const PlatformStatus takes = TakesNames(*place.dir);
    return takes == kStatusAccessDenied ? kStatusNoPermission : takes;
  }

  // Takes the lock by opening the object exclusively; closing the handle gives it up. The file
  // itself stays until its name is removed.
  PlatformStatus Lock(const std::string& name, FileHandle* file, bool* existed) {
    *existed = false;
    const Place place = Locate(name, false);
    int id = 0;
    if (PlatformStatus status = AskLock(place, &id)) return status;
    if (file == nullptr) return kStatusOk;
    if (id == 0) {
      // The lock file the run would make: in the overlay only.
      id = NewObject(*place.dir, false).id;
      SetEntry(place, FileEntry(id));
    }
    *existed = objects.at(id).from_board;
    return HandOut(objects.at(id), name, FileAccess{}, true, file);
  }

  // What the board would refuse of a change of names, in the order the
  // system checks: the source missing (2, or 3 where its directory is),
  // the target's directory missing, a directory in the way, the target
  // taken where it must be free, no support for the change, a directory
  // that takes no names, two file systems.
  PlatformStatus SourceRefusal(const Place& from, Thing* source) {
    if (from.status != kStatusOk) return from.status;
    if (from.dir == nullptr) return kStatusAccessDenied;
    *source = ThingAt(from);
    if (*source == Thing::kMissing) return kStatusFileNotFound;
    // The run moves no directory, and the overlay holds none.
    return *source == Thing::kDirectory ? kStatusAccessDenied : kStatusOk;
  }

  // Renaming without replacing and linking need a free name, an exchange needs a taken one, and a
  // plain rename takes either; a directory in the way is refused in each case.
  PlatformStatus TargetRefusal(Change change, const Place& to) {
    if (to.status != kStatusOk) return to.status;
    if (to.dir == nullptr) return kStatusAccessDenied;
    const Thing target = ThingAt(to);
    const bool must_be_free = change == Change::kRenameNoReplace || change == Change::kLink;
    if (must_be_free && target != Thing::kMissing) return kStatusAccessDenied;
    if (change == Change::kExchange && target == Thing::kMissing) return kStatusFileNotFound;
    return target == Thing::kDirectory ? kStatusAccessDenied : kStatusOk;
  }

  // The order of the checks decides which error is told when several apply. A null `to` means a
  // removal, which needs only the source and its directory.
  PlatformStatus Refusal(Change change, const Place& from, const Place* to) {
    if (change == Change::kExchange && !self.exchange_supported) return kStatusNotSupported;
    Thing source = Thing::kMissing;
    if (PlatformStatus status = SourceRefusal(from, &source)) return status;
    if (to == nullptr) return TakesNames(*from.dir);
    if (PlatformStatus status = TargetRefusal(change, *to)) return status;
    const bool one_file_system = FileSystemOf(*from.dir) == FileSystemOf(*to->dir);
    if (change == Change::kLink) {
      if (!self.hard_links_supported || source != Thing::kFile || !one_file_system) {
        return kStatusNotSupported;
      }
      // A link changes only the target's directory, so the source's need not take names. A rename
      // or an exchange changes both.
      return TakesNames(*to->dir);
    }
    if (PlatformStatus status = TakesNames(*from.dir)) return status;
    if (PlatformStatus status = TakesNames(*to->dir)) return status;
    return one_file_system ? kStatusOk : kCrossDevice;
  }

  // Whether two places are one name, or two names of one file.
  bool SameFile(const Place& a, const Place& b) {
    // The directory key is compared, not its text, so "a/x" and "./a/x" are one name. Two names of
    // one file share an object number, because BoardObject goes by identity.
    if (a.dir->key == b.dir->key && a.last_key == b.last_key) return true;
    if (ThingAt(a) != Thing::kFile || ThingAt(b) != Thing::kFile) return false;
    return EntryToMove(a).object == EntryToMove(b).object;
  }

  PlatformStatus Rename(const std::string& from, const std::string& to, bool replace) {
    Place source = Locate(from, false);
    Place target = Locate(to, false);
    PlatformStatus status = Refusal(replace ? Change::kRenameOver : Change::kRenameNoReplace,
                                    source, &target);
    // POSIX has a rename between two names of one file succeed and change nothing. Without this
    // check the source would be marked as removed, and a rename onto itself would lose the name.
    if (status == kStatusOk && !(replace && SameFile(source, target))) {
      // Entry{} marks the source as removed instead of dropping its entry; with no entry the
      // board's file would show through again.
      SetEntries({{&target, EntryToMove(source)}, {&source, Entry{}}});
    }
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kRenamed;
    event.name = from;
    event.other = to;
    event.status = status;
    Emit(event);
    return status;
  }

  // Both entries are copied out before either is written, so neither name reads the other's new
  // value. The same name twice is left as it is. The listener hears of the swap as a rename.
  PlatformStatus Exchange(const std::string& first, const std::string& second) {
    Place one = Locate(first, false);
    Place two = Locate(second, false);
    PlatformStatus status = Refusal(Change::kExchange, one, &two);
    if (status == kStatusOk && !(one.dir->key == two.dir->key && one.last_key == two.last_key)) {
      SetEntries({{&one, EntryToMove(two)}, {&two, EntryToMove(one)}});
    }
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kRenamed;
    event.name = first;
    event.other = second;
    event.status = status;
    Emit(event);
    return status;
  }

  // The new name gets an entry to the source's object, which raises its name count by one. The
  // source may stay without an entry of its own, as the object is found by identity.
  PlatformStatus Link(const std::string& existing, const std::string& link_name) {
    Place source = Locate(existing, false);
    Place target = Locate(link_name, false);
    const PlatformStatus status = Refusal(Change::kLink, source, &target);
    if (status == kStatusOk) SetEntry(target, EntryToMove(source));
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kLinked;
    event.name = existing;
    event.other = link_name;
    event.status = status;
    Emit(event);
    return status;
  }

  // Leaves a kRemoved entry behind and lowers the file's name count. Its bytes and space go with
  // the last name or, if handles are still open, with the last close.
  PlatformStatus Remove(const std::string& name) {
    Place place = Locate(name, false);
    const PlatformStatus status = Refusal(Change::kRemove, place, nullptr);
    if (status == kStatusOk) SetEntry(place, Entry{});
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kRemoved;
    event.name = name;
    event.status = status;
    Emit(event);
    return status;
  }

  // --- Reading names -------------------------------------------------------------

  NameKind KindAndLength(const std::string& name, int64_t* length) {
    *length = -1;
    // Links are followed, so the answer is about the file at the end. A removed name and a link
    // that leads nowhere both count as missing.
    Place place = Locate(name, true);
    if (place.status != kStatusOk) return NameKind::kMissing;
    if (place.entry == nullptr) return board.KindAndLengthOf(place.name, length);
    const int id = ObjectAt(place);
    if (id == 0) return NameKind::kMissing;
    *length = LengthOf(objects.at(id));
    return NameKind::kFile;
  }

  std::string Resolve(const std::string& name) {
    Place place = Locate(name, true);
    if (place.status != kStatusOk) return name;
    if (place.entry == nullptr) return board.ResolveLinks(place.name);
    if (ObjectAt(place) == 0 || place.entry->kind != Entry::Kind::kFile) return name;
    // The board can resolve only the directory, since the file may exist nowhere but here. With
    // "d/" a link to "/real", the name "d/x" becomes "/real/x".
    return DirectoryPrefix(board.ResolveLinks(place.dir->probe)) + place.last;
  }

  PlatformStatus Identity(const std::string& name, FileIdentity* id) {
    *id = {};
    Place place = Locate(name, true);
    if (place.status != kStatusOk) return place.status;
    if (place.entry == nullptr) return board.IdentityOf(place.name, id);
    const int number = ObjectAt(place);
    if (number == 0) return kStatusFileNotFound;
    const Object& object = objects.at(number);
    if (object.from_board) {
      if (!object.board_id_known) return kStatusNotSupported;
      *id = object.board_id;
      return kStatusOk;
    }
    if (!identities_supported) return kStatusNotSupported;
    *id = {kOverlayDevice, static_cast<uint64_t>(number)};
    return kStatusOk;
  }

  PlatformStatus FileSystem(const std::string& name, uint64_t* id) {
    *id = 0;
    Place place = Locate(name, true);
    if (place.status != kStatusOk) return place.status;
    if (place.entry == nullptr) return board.FileSystemId(place.name, id);
    const int number = ObjectAt(place);
    if (number == 0) return kStatusFileNotFound;
    *id = objects.at(number).fs;
    return kStatusOk;
  }

  PlatformStatus Free(const std::string& name, uint64_t* bytes) {
    *bytes = 0;
    uint64_t fs = 0;
    if (PlatformStatus status = FileSystem(name, &fs)) return status;
    auto known = spaces.find(fs);
    // The file system may be met here for the first time; the baseline is then taken now.
    const OverlaySpace& space = known != spaces.end() ? known->second : SpaceAt(fs, name);
    if (!space.free_known) return board.FreeSpace(name, bytes);
    // A baseline of 1000000 bytes with 12288 taken leaves 987712. The difference is signed and cut
    // off at 0, because a large unsigned number would read as plenty of space.
    const int64_t left = static_cast<int64_t>(space.free_at_start) - space.taken_now;
    *bytes = left > 0 ? static_cast<uint64_t>(left) : 0;
    return kStatusOk;
  }

  // A removed name, or a link that leads nowhere, still gets the block size of its directory's
  // file system, with nothing allocated.
  PlatformStatus Facts(const std::string& name, Env::SpaceFacts* facts) {
    *facts = {};
    Place place = Locate(name, true);
    if (place.status != kStatusOk) return place.status;
    if (place.entry == nullptr) return board.SpaceOf(place.name, facts);
    if (place.dir != nullptr) facts->block_size = spaces.at(FileSystemOf(*place.dir)).block_size;
    const int number = ObjectAt(place);
    if (number == 0) return kStatusOk;
    const Object& object = objects.at(number);
    facts->allocated = Allocation(object);
    facts->links = static_cast<uint32_t>(std::max<int64_t>(object.names, 0));
    return kStatusOk;
  }

  PlatformStatus List(const std::string& name, std::vector<std::string>* names) {
    if (PlatformStatus status = board.ListDirectory(name, names)) return status;
    Directory& dir = DirectoryAt(name);
    if (dir.status != kStatusOk) return kStatusOk;
    auto in_dir = entries.find(dir.key);
    if (in_dir == entries.end()) return kStatusOk;
    for (const auto& [last_key, entry] : in_dir->second) {
      const std::string& key = last_key;
      // The board's name is dropped first and added back only if the overlay still has it, so no
      // name is listed twice. With a and b on the board, a removed and c created, the list is b,
      // c.
      std::erase_if(*names, [&](const std::string& listed) { return Folded(listed) == key; });
      if (entry.kind != Entry::Kind::kRemoved) names->push_back(entry.shown);
    }
    return kStatusOk;
  }

  // Reads a whole file without a handle: the run's locks are not asked and no event is told. A
  // board file opened for this is closed again unless a handle was already holding it open.
  bool ReadAll(const std::string& name, std::string* bytes) {
    bytes->clear();
    Place place = Locate(name, true);
    if (place.status != kStatusOk) return false;
    int id = ObjectAt(place);
    if (id == 0) {
      if (place.entry != nullptr || place.dir == nullptr ||
          board.KindOf(place.name) != NameKind::kFile) {
        return false;
      }
      // The board file may have an object whose bytes were changed in the overlay, so it is looked
      // up before deciding where to read from.
      id = BoardObject(place.name, place.dir);
    }
    Object& object = objects.at(id);
    const bool held = object.board_handle != kNoFile;
    if (object.board_backed && OpenBoardBytes(object, true) != kStatusOk) return false;
    bytes->resize(static_cast<size_t>(LengthOf(object)));
    bool read = true;
    if (object.board_backed) {
      size_t done = 0;
      read = board.ReadAt(object.board_handle, 0, bytes->data(), bytes->size(), &done) ==
                 kStatusOk &&
             done == bytes->size();
      if (!held) CloseBoardBytes(object);
    } else {
      read = storage.Read(object.content, 0, bytes->data(), bytes->size());
    }
    return read;
  }

  // --- Handles -------------------------------------------------------------------

  PlatformStatus Read(FileHandle file, int64_t offset, void* buffer, size_t count,
                      size_t* done) {
    *done = 0;
    Handle* handle = HandleOf(file);
    if (handle == nullptr || !handle->access.read) return kBadHandle;
    if (offset < 0) return kInvalid;
    Object& object = objects.at(handle->object);
    if (object.board_backed) {
      // A handle from Lock did not open the board file, so it may have to be opened at the first
      // read.
      if (PlatformStatus status = OpenBoardBytes(object, true)) return status;
      const PlatformStatus status = board.ReadAt(object.board_handle, offset, buffer, count, done);
      handle->read = std::max(handle->read, static_cast<uint64_t>(offset) + *done);
      return status;
    }
    const auto length = static_cast<uint64_t>(std::max<int64_t>(object.length, 0));
    // Reading at or past the end succeeds with 0 bytes done. Nearer the end the count is cut:
    // offset 8 and count 5 in a file of 10 bytes give 2.
    if (static_cast<uint64_t>(offset) >= length) return kStatusOk;
    const auto want = static_cast<size_t>(std::min<uint64_t>(count, length - offset));
    if (!storage.Read(object.content, static_cast<uint64_t>(offset), buffer, want)) {
      return kStatusDeviceFailure;
    }
    *done = want;
    handle->read = std::max(handle->read, static_cast<uint64_t>(offset) + want);
    return kStatusOk;
  }

  // Tells the listener that the file system is full. The event's length is the file length the
  // call asked for, not the part that fitted.
  void SpaceShort(const Handle& handle, uint64_t wanted) const {
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kSpaceShort;
    event.name = handle.name;
    event.status = kStatusWriteFailed;
    event.access = handle.access;
    event.length = wanted;
    Emit(event);
  }

  PlatformStatus Write(FileHandle file, int64_t offset, const void* buffer, size_t count,
                       size_t* done) {
    *done = 0;
    Handle* handle = HandleOf(file);
    if (handle == nullptr || !handle->access.write) return kBadHandle;
    if (offset < 0) return kInvalid;
    Object& object = objects.at(handle->object);
    if (PlatformStatus status = CopyIn(object, UINT64_MAX)) return status;
    // The copy changed how Allocation counts the file, so the space is brought up to date before
    // the room for this write is measured.
    Recount(object.id);
    handle->written = true;
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    const uint64_t fits = LengthThatFits(object, end);
    size_t landing = count;
    PlatformStatus status = kStatusOk;
    if (fits < end) {
      // What fits is still written, as on a full disk. With 4096-byte blocks and room for one,
      // 10000 bytes written to an empty file land 4096; a write that starts beyond the limit lands
      // none.
      landing = fits > static_cast<uint64_t>(offset) ? static_cast<size_t>(fits - offset) : 0;
      status = kStatusWriteFailed;
      SpaceShort(*handle, end);
    }
    if (landing > 0) {
      storage.Write(object.content, static_cast<uint64_t>(offset), buffer, landing);
      object.length = std::max<int64_t>(object.length, offset + static_cast<int64_t>(landing));
      Recount(object.id);
    }
    *done = landing;
    return status;
  }

  // A shorter length drops the stored bytes past it. A longer one is held to the space there is:
  // the file then grows as far as it fits, and the call answers kStatusWriteFailed.
  PlatformStatus Truncate(FileHandle file, int64_t length) {
    Handle* handle = HandleOf(file);
    if (handle == nullptr || !handle->access.write || length < 0) return kBadHandle;
    Object& object = objects.at(handle->object);
    if (PlatformStatus status = CopyIn(object, static_cast<uint64_t>(length))) return status;
    handle->written = true;
    const auto wanted = static_cast<uint64_t>(length);
    PlatformStatus status = kStatusOk;
    uint64_t now = wanted;
    if (wanted > static_cast<uint64_t>(object.length)) {
      now = LengthThatFits(object, wanted);
      if (now < wanted) {
        status = kStatusWriteFailed;
        SpaceShort(*handle, wanted);
      }
    } else {
      storage.Shrink(object.content, wanted);
    }
    object.length = static_cast<int64_t>(now);
    Recount(object.id);
    return status;
  }

  // The event is filled before the handle goes, since erasing it ends the pointer. Recount comes
  // after the last use of the object, because it may erase a file that has neither names nor
  // handles left.
  PlatformStatus Close(FileHandle file) {
    Handle* handle = HandleOf(file);
    if (handle == nullptr) return kBadHandle;
    Object& object = objects.at(handle->object);
    OverlayEvent event;
    event.kind = OverlayEvent::Kind::kClosed;
    event.name = handle->name;
    event.access = handle->access;
    event.read = handle->read;
    event.length = static_cast<uint64_t>(LengthOf(object));
    event.written = handle->written;
    const int id = handle->object;
    handles.erase(file);
    if (--object.open == 0) CloseBoardBytes(object);
    Recount(id);
    Emit(event);
    return kStatusOk;
  }

  // Null for a handle that is unknown or already closed, which the callers answer with kBadHandle.
  Object* ObjectOfHandle(FileHandle file) {
    Handle* handle = HandleOf(file);
    return handle == nullptr ? nullptr : &objects.at(handle->object);
  }
};

// The state keeps references to this object and to the board, so the board must outlive the
// overlay.
OverlayEnv::OverlayEnv(Env& board, Env* scratch, std::string scratch_directory)
    : state_(std::make_unique<State>(*this, board, scratch, std::move(scratch_directory))) {}

// Closes the board files of handles the run left open. This goes through the board, which must
// still exist.
OverlayEnv::~OverlayEnv() {
  for (auto& [number, object] : state_->objects) state_->CloseBoardBytes(object);
}

std::vector<OverlaySpace> OverlayEnv::Space() const {
  std::vector<OverlaySpace> list;
  list.reserve(state_->space_order.size());
  std::transform(state_->space_order.begin(), state_->space_order.end(), std::back_inserter(list),
                 [&](uint64_t fs) { return state_->spaces.at(fs); });
  return list;
}

// Starts a new measurement: the peak falls to what is taken now, not to 0.
void OverlayEnv::ResetPeaks() {
  for (auto& [fs, space] : state_->spaces) space.peak = space.taken_now;
}

bool OverlayEnv::Contents(const std::string& name, std::string* bytes) {
  return state_->ReadAll(name, bytes);
}

const std::string& OverlayEnv::output() const { return state_->output; }
const std::string& OverlayEnv::error_output() const { return state_->error_output; }
uint64_t OverlayEnv::peak_memory() const { return state_->storage.peak_memory(); }
size_t OverlayEnv::scratch_chunks() const { return state_->storage.slots_in_use(); }

PlatformStatus OverlayEnv::OpenExisting(const std::string& name, FileAccess access,
                                        FileHandle* file) {
  *file = kNoFile;
  // Copied at each open, create and write, so a new memory_budget takes effect at the next of
  // these calls.
  state_->storage.memory_budget = memory_budget;
  const PlatformStatus status = state_->Open(name, access, file);
  OverlayEvent event;
  event.kind = OverlayEvent::Kind::kOpened;
  event.name = name;
  event.status = status;
  event.access = access;
  // The handle is good only after a success, hence the check. `existed` is true for a board file
  // and false for one the run made itself.
  if (status == kStatusOk) event.existed = state_->ObjectOfHandle(*file)->from_board;
  state_->Emit(event);
  return status;
}

PlatformStatus OverlayEnv::CreateTruncating(const std::string& name, FileAccess access,
                                            FileHandle* file) {
  state_->storage.memory_budget = memory_budget;
  return state_->CreateAndTell(name, access, false, file);
}

PlatformStatus OverlayEnv::CreateExclusive(const std::string& name, FileAccess access,
                                           FileHandle* file) {
  state_->storage.memory_budget = memory_budget;
  return state_->CreateAndTell(name, access, true, file);
}

PlatformStatus OverlayEnv::ReadAt(FileHandle file, int64_t offset, void* buffer, size_t count,
                                  size_t* done) {
  return state_->Read(file, offset, buffer, count, done);
}

PlatformStatus OverlayEnv::WriteAt(FileHandle file, int64_t offset, const void* buffer,
                                   size_t count, size_t* done) {
  state_->storage.memory_budget = memory_budget;
  return state_->Write(file, offset, buffer, count, done);
}

PlatformStatus OverlayEnv::Length(FileHandle file, int64_t* length) {
  State::Object* object = state_->ObjectOfHandle(file);
  if (object == nullptr) return kBadHandle;
  *length = state_->LengthOf(*object);
  return kStatusOk;
}

PlatformStatus OverlayEnv::Truncate(FileHandle file, int64_t length) {
  return state_->Truncate(file, length);
}

PlatformStatus OverlayEnv::Sync(FileHandle file) {
  // There is nothing to flush, as the run's bytes are not on the board. Only the handle is
  // checked.
  return state_->HandleOf(file) == nullptr ? kBadHandle : kStatusOk;
}

PlatformStatus OverlayEnv::SyncFileSystem(const std::string& name) {
  int64_t length = 0;
  if (state_->KindAndLength(name, &length) != NameKind::kMissing) return kStatusOk;
  // The name is located again only to tell a missing directory from a missing file.
  const State::Place place = state_->Locate(name, true);
  return place.status != kStatusOk ? place.status : kStatusFileNotFound;
}

void OverlayEnv::SyncAll() {}

PlatformStatus OverlayEnv::Close(FileHandle file) { return state_->Close(file); }

PlatformStatus OverlayEnv::Delete(const std::string& name) { return state_->Remove(name); }

PlatformStatus OverlayEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  return state_->Rename(from, to, false);
}

PlatformStatus OverlayEnv::RenameOver(const std::string& from, const std::string& to) {
  return state_->Rename(from, to, true);
}

PlatformStatus OverlayEnv::ExchangeNames(const std::string& first, const std::string& second) {
  return state_->Exchange(first, second);
}

PlatformStatus OverlayEnv::HardLink(const std::string& existing, const std::string& link_name) {
  return state_->Link(existing, link_name);
}

NameKind OverlayEnv::KindOf(const std::string& name) {
  int64_t length = 0;
  return KindAndLengthOf(name, &length);
}

NameKind OverlayEnv::KindAndLengthOf(const std::string& name, int64_t* length) {
  return state_->KindAndLength(name, length);
}

bool OverlayEnv::IsSymbolicLink(const std::string& name) {
  const State::Place place = state_->Locate(name, false);
  if (place.status != kStatusOk) return false;
  if (place.entry == nullptr) return state_->board.IsSymbolicLink(name);
  return place.entry->kind == State::Entry::Kind::kLink;
}

std::string OverlayEnv::ResolveLinks(const std::string& name) { return state_->Resolve(name); }

PlatformStatus OverlayEnv::CopyPermissions(FileHandle source, FileHandle target) {
  State::Object* from = state_->ObjectOfHandle(source);
  State::Object* to = state_->ObjectOfHandle(target);
  if (from == nullptr || to == nullptr) return kBadHandle;
  state_->LoadMeta(*from);
  state_->LoadMeta(*to);
  // Mode and owner are copied separately, so if the board could not tell one of them, the target
  // keeps its own for that one.
  if (from->mode_status == kStatusOk) to->mode = from->mode;
  if (from->owner_status == kStatusOk) to->owner = from->owner;
  return kStatusOk;
}

// A lock is told to the listener as an opening, whether it succeeded or not.
PlatformStatus OverlayEnv::LockName(const std::string& name, FileHandle* file) {
  *file = kNoFile;
  bool existed = false;
  const PlatformStatus status = state_->Lock(name, file, &existed);
  OverlayEvent event;
  event.kind = OverlayEvent::Kind::kOpened;
  event.name = name;
  event.status = status;
  event.existed = existed;
  state_->Emit(event);
  return status;
}

PlatformStatus OverlayEnv::FreeSpace(const std::string& name, uint64_t* bytes) {
  return state_->Free(name, bytes);
}

PlatformStatus OverlayEnv::FileSystemId(const std::string& name, uint64_t* id) {
  return state_->FileSystem(name, id);
}

PlatformStatus OverlayEnv::IdentityOf(const std::string& name, FileIdentity* id) {
  return state_->Identity(name, id);
}

bool OverlayEnv::CanCreateIn(const std::string& directory) {
  return state_->board.CanCreateIn(directory);
}

PlatformStatus OverlayEnv::ProbeOpenExisting(const std::string& name, FileAccess access) {
  // With no handle to fill, the call only decides. It tells no event either, as OpenExisting emits
  // that itself.
  return state_->Open(name, access, nullptr);
}

PlatformStatus OverlayEnv::ProbeCreate(const std::string& name, FileAccess access,
                                       bool exclusive) {
  bool existed = false;
  // Calls Create and not CreateAndTell, which writes through `file` and tells an event.
  return state_->Create(name, access, exclusive, nullptr, &existed);
}

PlatformStatus OverlayEnv::ProbeLockName(const std::string& name) {
  bool existed = false;
  return state_->Lock(name, nullptr, &existed);
}

PlatformStatus OverlayEnv::SpaceOf(const std::string& name, SpaceFacts* facts) {
  return state_->Facts(name, facts);
}

// Returns at once, so a run that waits between attempts loses no time on the overlay.
void OverlayEnv::SleepMilliseconds(uint32_t ms) { (void)ms; }

DateTimeParts OverlayEnv::LocalNow() { return state_->board.LocalNow(); }

void OverlayEnv::WriteOutput(const std::string& text) {
  // The text is collected here and told to the listener, not written to the board's output. The
  // event carries it in `name`.
  state_->output += text;
  OverlayEvent event;
  event.kind = OverlayEvent::Kind::kOutput;
  event.name = text;
  state_->Emit(event);
}

void OverlayEnv::WriteErrorOutput(const std::string& text) {
  state_->error_output += text;
  OverlayEvent event;
  event.kind = OverlayEvent::Kind::kOutput;
  event.name = text;
  event.standard_error = true;
  state_->Emit(event);
}

// The run makes no directories; the operator's backup, which does, never
// runs on the overlay.
PlatformStatus OverlayEnv::CreateDirectory(const std::string& name) {
  (void)name;
  return kStatusNotSupported;
}

PlatformStatus OverlayEnv::RemoveDirectory(const std::string& name) {
  (void)name;
  return kStatusNotSupported;
}

PlatformStatus OverlayEnv::ListDirectory(const std::string& name,
                                         std::vector<std::string>* names) {
  return state_->List(name, names);
}

PlatformStatus OverlayEnv::FileMode(FileHandle file, uint32_t* mode) {
  *mode = 0;
  State::Object* object = state_->ObjectOfHandle(file);
  if (object == nullptr) return kBadHandle;
  state_->LoadMeta(*object);
  if (object->mode_status != kStatusOk) return object->mode_status;
  *mode = object->mode & 07777;
  return kStatusOk;
}

PlatformStatus OverlayEnv::SetFileMode(FileHandle file, uint32_t mode) {
  State::Object* object = state_->ObjectOfHandle(file);
  if (object == nullptr) return kBadHandle;
  // Loaded first, so that a later load does not replace the mode set here with the board's.
  // SetOwner does the same for the owner.
  state_->LoadMeta(*object);
  object->mode = mode & 07777;
  // A file whose mode the board could not tell has one from now on.
  object->mode_status = kStatusOk;
  return kStatusOk;
}

PlatformStatus OverlayEnv::OwnerOfFile(FileHandle file, FileOwner* owner) {
  *owner = {};
  State::Object* object = state_->ObjectOfHandle(file);
  if (object == nullptr) return kBadHandle;
  state_->LoadMeta(*object);
  if (object->owner_status != kStatusOk) return object->owner_status;
  *owner = object->owner;
  return kStatusOk;
}

PlatformStatus OverlayEnv::SetOwner(FileHandle file, FileOwner owner) {
  State::Object* object = state_->ObjectOfHandle(file);
  if (object == nullptr) return kBadHandle;
  state_->LoadMeta(*object);
  object->owner = owner;
  object->owner_status = kStatusOk;
  return kStatusOk;
}

void OverlayEnv::ExitProcess(int status) {
  state_->board.ExitProcess(status);
  // The board's ExitProcess never returns; the compiler cannot tell.
  std::abort();
}

void OverlayEnv::IgnoreBrokenPipe() { state_->board.IgnoreBrokenPipe(); }

bool OverlayEnv::MayActAsAnyUser() { return state_->board.MayActAsAnyUser(); }

PlatformStatus OverlayEnv::OwnerOf(const std::string& name, bool follow_links, uint32_t* user,
                                   uint32_t* group) {
  return state_->board.OwnerOf(name, follow_links, user, group);
}

PlatformStatus OverlayEnv::BecomeUser(uint32_t user, uint32_t group, OwnerSwitch* became) {
  // Takes effect on the board itself; the overlay keeps no user of its own.
  return state_->board.BecomeUser(user, group, became);
}

}  // namespace vantor
