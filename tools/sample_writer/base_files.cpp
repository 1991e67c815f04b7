// The files each base keeps beside its record: JAM lastread files and scan
// files of the message bases, listings and scan files of the file bases.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sample_writer/file_output.h"
#include "tools/sample_writer/installation_plan.h"
#include "tools/sample_writer/layouts.h"
#include "tools/sample_writer/record_fill.h"

namespace vantor::sample {

namespace {

constexpr uint32_t kNoUser = 0xFFFFFFFF;  // -1

// Before "1.12 A3" the user field holds a position in "users.dat". Most name
// a user; the rest name none in every way a position can: zero, negative,
// or past the last user.
uint32_t OldLastreadUser(const InstallationPlan& plan, SampleRandom& random) {
  const int64_t users = static_cast<int64_t>(plan.user_ids.size());
  const uint64_t roll = random.Below(100);
  if (roll < 82 && users > 0) return static_cast<uint32_t>(random.Between(1, users));
  if (roll < 88) return 0;
  if (roll < 94) {
    return random.Chance(50) ? kNoUser
                             : static_cast<uint32_t>(random.Between(INT32_MIN, -1));
  }
  if (random.Chance(10)) return 0x7FFFFFFF;
  return static_cast<uint32_t>(random.Between(users + 1, users + 1000));
}

// From "1.12 A3" on it holds the user's UserId, or -1 where the conversion
// found no user.
uint32_t NewLastreadUser(const InstallationPlan& plan, SampleRandom& random) {
  if (plan.user_ids.empty() || random.Chance(10)) return kNoUser;
  return plan.user_ids[random.Below(plan.user_ids.size())];
}

bool WriteLastreads(const InstallationPlan& plan, const std::string& name,
                    const std::string& directory, std::string& error) {
  const std::string file = name + ".jlr";
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, file);
  RecordImage image(kLastreadLayout, plan.options.per_base);
  FillImage(image, random);
  for (size_t i = 0; i < image.count(); ++i) {
    const uint32_t user =
        plan.LastreadsById() ? NewLastreadUser(plan, random) : OldLastreadUser(plan, random);
    PutLe32(image.Record(i), kLastreadLayout, "User", user);
  }
  return WriteWholeFile(directory + file, image.bytes(), error);
}

// Old scan files are indexed by user position, and real ones fall out of
// step with the user file: the bases take turns at an equal length, a
// shorter one and a longer one.
size_t OldScanLength(const InstallationPlan& plan, size_t base, SampleRandom& random) {
  const size_t users = plan.user_ids.size();
  switch ((base + plan.scan_length_phase) % 3) {
    case 0:
      return users;
    case 1:
      return users == 0 ? 0 : static_cast<size_t>(random.Below(users));
    default:
      return users + static_cast<size_t>(random.Between(1, 5));
  }
}

// A scan file: in the old layout with a length of its own, in the new one a
// record for every user in the order of "users.dat".
bool WriteScans(const InstallationPlan& plan, const RecordLayout& old_layout,
                const RecordLayout& new_layout, size_t base, const std::string& path,
                const std::string& tag, std::string& error) {
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, tag);
  if (!plan.ScansById()) {
    RecordImage image(old_layout, OldScanLength(plan, base, random));
    FillImage(image, random);
    return WriteWholeFile(path, image.bytes(), error);
  }
  RecordImage image(new_layout, plan.user_ids.size());
  FillImage(image, random);
  for (size_t i = 0; i < image.count(); ++i) {
    PutLe32(image.Record(i), new_layout, "UserId", plan.user_ids[i]);
  }
  return WriteWholeFile(path, image.bytes(), error);
}

bool WriteListing(const InstallationPlan& plan, const std::string& name, std::string& error) {
  const std::string file = name + ".dir";
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, file);
  RecordImage image(kListingLayout, plan.options.per_base);
  FillImage(image, random);
  for (size_t i = 0; i < image.count(); ++i) {
    PutText(image.Record(i), kListingLayout, "EntryName",
            plan.options.lived_in ? RandomLongEntryName(random) : RandomEntryName(random));
  }
  return WriteWholeFile(plan.data_path + file, image.bytes(), error);
}

// An index from an earlier run, of the listing as it was then: random
// hashes, as many as the listing has entries in half of them, otherwise a
// random length that need not even be whole records.
bool WriteOldIndex(const InstallationPlan& plan, const std::string& name, std::string& error) {
  const std::string file = name + ".dfx";
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, file);
  const size_t size = random.Chance(50) ? plan.options.per_base * 8
                                        : static_cast<size_t>(random.Below(
                                              plan.options.per_base * 16 + 8));
  std::vector<uint8_t> bytes(size);
  random.Fill(bytes);
  return WriteWholeFile(plan.data_path + file, bytes, error);
}

}  // namespace

bool WriteBaseFiles(const InstallationPlan& plan, std::string& error) {
  for (size_t i = 0; i < plan.mbase_names.size(); ++i) {
    const std::string& name = plan.mbase_names[i];
    const std::string& directory = plan.mbase_paths[i];
    const BaseShape& shape = plan.mbase_shapes[i];
    if (shape.no_directory) continue;
    if (!shape.no_lastread && !WriteLastreads(plan, name, directory, error)) return false;
    // Every base comes out of the scan conversion with a scan file.
    if ((!shape.no_scan || plan.ScansById()) &&
        !WriteScans(plan, kOldMessageScanLayout, kNewMessageScanLayout, i,
                    directory + name + ".scn", "msgs/" + name + ".scn", error)) {
      return false;
    }
  }
  for (size_t i = 0; i < plan.fbase_names.size(); ++i) {
    const std::string& name = plan.fbase_names[i];
    const BaseShape& shape = plan.fbase_shapes[i];
    if (!shape.no_listing && !WriteListing(plan, name, error)) return false;
    if (shape.old_index && !WriteOldIndex(plan, name, error)) return false;
    if ((!shape.no_scan || plan.ScansById()) &&
        !WriteScans(plan, kOldFileScanLayout, kNewFileScanLayout, i,
                    plan.data_path + name + ".scn", "data/" + name + ".scn", error)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantor::sample
