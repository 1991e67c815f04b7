// The files of the data directory that are not tied to one base, and
// "vantor.dat" in the root.
#include <unordered_set>

#include "tools/sample_writer/file_output.h"
#include "tools/sample_writer/installation_plan.h"
#include "tools/sample_writer/layouts.h"
#include "tools/sample_writer/record_fill.h"

namespace vantor::sample {

namespace {

bool WriteImage(const std::string& path, const RecordImage& image, std::string& error) {
  return WriteWholeFile(path, image.bytes(), error);
}

// A fully random image of `count` records, in a stream of its own.
RecordImage RandomImage(const InstallationPlan& plan, const RecordLayout& layout, size_t count,
                        std::string_view tag) {
  // The tag picks the stream, so how much one file draws does not shift the bytes of another:
  // asking for more users leaves "event.dat" as it was. Callers then overwrite the fields that
  // must agree with other files.
  RecordImage image(layout, count);
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, tag);
  FillImage(image, random);
  return image;
}

bool WriteSystemConfig(const InstallationPlan& plan, std::string& error) {
  RecordImage image = RandomImage(plan, kSystemConfigLayout, 1, "vantor.dat");
  // The known texts go in after the random fill, which would otherwise overwrite them. DataVersion
  // takes at most 8 characters, which WriteInstallation checks before it makes the plan.
  auto record = image.Record(0);
  PutText(record, kSystemConfigLayout, "DataVersion", plan.options.version);
  PutText(record, kSystemConfigLayout, "SystemPath", plan.system_path);
  PutText(record, kSystemConfigLayout, "DataPath", plan.data_path);
  return WriteImage(plan.system_path + "vantor.dat", image, error);
}

// Draws the users' ids into the plan besides writing "users.dat", so it has to run before anything
// that reads `user_ids`.
bool WriteUsers(InstallationPlan& plan, std::string& error) {
  RecordImage image = RandomImage(plan, kOldUserLayout, plan.options.users, "users.dat");
  // Ids stay positive so that none can be taken for the -1 of a lastread
  // record that names no user.
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, "user ids");
  std::unordered_set<uint32_t> taken;
  plan.user_ids.clear();
  // Runs until there are enough distinct ids, not for a fixed number of draws: a repeated id fails
  // the insert and is drawn again. The set only tests for repeats; the vector keeps the order, so
  // entry i belongs to record i.
  while (plan.user_ids.size() < plan.options.users) {
    const uint32_t id = static_cast<uint32_t>(random.Between(1, 0x7FFFFFFF));
    if (taken.insert(id).second) plan.user_ids.push_back(id);
  }
  for (size_t i = 0; i < image.count(); ++i) {
    PutLe32(image.Record(i), kOldUserLayout, "UserId", plan.user_ids[i]);
  }
  return WriteImage(plan.data_path + "users.dat", image, error);
}

bool WriteMessageBases(const InstallationPlan& plan, std::string& error) {
  RecordImage image = RandomImage(plan, kOldMessageBaseLayout, plan.options.mbases, "mbases.dat");
  // PlanBases has sized the names and paths to `mbases`, the image's record count, so one index
  // serves all three.
  for (size_t i = 0; i < image.count(); ++i) {
    PutText(image.Record(i), kOldMessageBaseLayout, "FileName", plan.mbase_names[i]);
    PutText(image.Record(i), kOldMessageBaseLayout, "Path", plan.mbase_paths[i]);
  }
  return WriteImage(plan.data_path + "mbases.dat", image, error);
}

bool WriteFileBases(const InstallationPlan& plan, std::string& error) {
  RecordImage image = RandomImage(plan, kOldFileBaseLayout, plan.options.fbases, "fbases.dat");
  for (size_t i = 0; i < image.count(); ++i) {
    // Only the name has to agree with files elsewhere, such as the listing "<FileName>.dir"; the
    // other texts stay random.
    PutText(image.Record(i), kOldFileBaseLayout, "FileName", plan.fbase_names[i]);
  }
  return WriteImage(plan.data_path + "fbases.dat", image, error);
}

bool WriteGroups(const InstallationPlan& plan, const char* name, std::string& error) {
  // The count has its own stream, keyed by the file's name, so the two group files can differ in
  // length.
  SampleRandom count_random = SampleRandom::ForFile(plan.options.seed, std::string(name) + " count");
  const size_t count = static_cast<size_t>(count_random.Between(3, 7));
  // From "1.12 A3" on a leading Ordinal makes each record 67 bytes instead of 63: five groups take
  // 335 bytes rather than 315.
  if (!plan.GroupsHaveOrdinal()) {
    return WriteImage(plan.data_path + name, RandomImage(plan, kOldGroupLayout, count, name),
                      error);
  }
  RecordImage image = RandomImage(plan, kNewGroupLayout, count, name);
  for (size_t i = 0; i < count; ++i) {
    PutLe32(image.Record(i), kNewGroupLayout, "Ordinal", static_cast<uint32_t>(i + 1));
  }
  return WriteImage(plan.data_path + name, image, error);
}

bool WriteThemes(const InstallationPlan& plan, std::string& error) {
  SampleRandom count_random = SampleRandom::ForFile(plan.options.seed, "theme.dat count");
  // Two or three records: then no old theme file has the size of a new one
  // (768 x 3 would be 576 x 4), so the size alone shows the layout.
  const size_t count = static_cast<size_t>(count_random.Between(2, 3));
  // With the counts above the file is 1536 or 2304 bytes in the old layout and 1152 or 1728 in the
  // new.
  const RecordLayout& layout = plan.ThemeIsNew() ? kNewThemeLayout : kOldThemeLayout;
  return WriteImage(plan.data_path + "theme.dat", RandomImage(plan, layout, count, "theme.dat"),
                    error);
}

}  // namespace

bool WriteDataFiles(InstallationPlan& plan, std::string& error) {
  const size_t events = plan.options.events;
  const size_t servers = plan.options.servers;
  // The chain stops at the first file that fails, with that file's reason in `error`; files
  // written before it stay on disk. The data directory must exist by now.
  return WriteSystemConfig(plan, error) && WriteUsers(plan, error) &&
         WriteMessageBases(plan, error) && WriteFileBases(plan, error) &&
         WriteImage(plan.data_path + "event.dat",
                    RandomImage(plan, kOldEventLayout, events, "event.dat"), error) &&
         WriteImage(plan.data_path + "servers.dat",
                    RandomImage(plan, kOldServerLayout, servers, "servers.dat"), error) &&
         WriteGroups(plan, "groups_g.dat", error) && WriteGroups(plan, "groups_f.dat", error) &&
         WriteThemes(plan, error);
}

}  // namespace vantor::sample
