// The names, directories and shapes of the bases, drawn before any file is
// written so that the base records and the bases' own files agree.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sample_writer/installation_plan.h"
#include "tools/sample_writer/random.h"

namespace vantor::sample {

namespace {

std::string BaseName(const char* prefix, size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%03zu", prefix, index + 1);
  return name;
}

size_t PickMissing(SampleRandom& random, size_t count) {
  // A lone base keeps its files, so that even the smallest installation
  // gives the conversions something to do.
  return count >= 2 ? static_cast<size_t>(random.Below(count)) : count;
}

// The tidy board: every message base in "msgs/", one base of each kind
// without its lastread, listing or scan file.
void PlanTidy(InstallationPlan& plan) {
  SampleRandom random = SampleRandom::ForFile(plan.options.seed, "plan");
  const size_t no_lastread = PickMissing(random, plan.options.mbases);
  const size_t no_message_scan = PickMissing(random, plan.options.mbases);
  const size_t no_listing = PickMissing(random, plan.options.fbases);
  const size_t no_file_scan = PickMissing(random, plan.options.fbases);
  plan.scan_length_phase = static_cast<size_t>(random.Below(3));
  plan.mbase_paths.assign(plan.options.mbases, plan.msgs_path);
  if (no_lastread < plan.options.mbases) plan.mbase_shapes[no_lastread].no_lastread = true;
  if (no_message_scan < plan.options.mbases) plan.mbase_shapes[no_message_scan].no_scan = true;
  if (no_listing < plan.options.fbases) plan.fbase_shapes[no_listing].no_listing = true;
  if (no_file_scan < plan.options.fbases) plan.fbase_shapes[no_file_scan].no_scan = true;
}

// Marks bases in `percent` of 100 draws, and at least one of two or more,
// so that a small board shows every shape too.
void MarkSome(SampleRandom& random, std::vector<BaseShape>& shapes, unsigned percent,
              bool BaseShape::*mark) {
  bool any = false;
  for (BaseShape& shape : shapes) {
    shape.*mark = random.Chance(percent);
    any = any || shape.*mark;
  }
  if (!any && shapes.size() >= 2) shapes[random.Below(shapes.size())].*mark = true;
}

// Now and then a name with letters of a Latin-1 code page behind its number;
// plain ASCII on Windows, whose ANSI file names would turn them into others.
void AddAccents([[maybe_unused]] SampleRandom& random,
                [[maybe_unused]] std::vector<std::string>& names) {
#ifndef _WIN32
  bool any = false;
  for (std::string& name : names) {
    if (!random.Chance(3)) continue;
    any = true;
    const size_t letters = 1 + static_cast<size_t>(random.Below(3));
    for (size_t k = 0; k < letters; ++k) name += static_cast<char>(0xC0 + random.Below(64));
  }
  if (!any && names.size() >= 2) names[random.Below(names.size())] += "\xE9t\xE9";
#endif
}

// A board after years of use: message bases spread over four directories
// (one below "msgs/"), a few pointing at directories that are gone, a few
// per cent of the bases' files missing, indexes left beside a quarter of the
// file bases and beside every listing that is gone, and a few names outside
// ASCII.
bool PlanLivedIn(InstallationPlan& plan, std::string& error) {
  const std::string& root = plan.system_path;
  const std::string present[] = {plan.msgs_path, root + "echo" + kSeparator,
                                 root + "local" + kSeparator,
                                 plan.msgs_path + "net" + kSeparator};
  const std::string gone[] = {root + "gone" + kSeparator, plan.msgs_path + "old" + kSeparator};
  for (const std::string& directory : present) {
    if (directory.size() > kPathCapacity) {
      error = "directory " + directory + " is too long for the 80-character path fields";
      return false;
    }
  }
  // "msgs/" is made already, with the data directory.
  plan.directories.insert(plan.directories.end(), std::begin(present) + 1, std::end(present));

  SampleRandom random = SampleRandom::ForFile(plan.options.seed, "lived-in plan");
  MarkSome(random, plan.mbase_shapes, 3, &BaseShape::no_lastread);
  MarkSome(random, plan.mbase_shapes, 3, &BaseShape::no_scan);
  MarkSome(random, plan.mbase_shapes, 2, &BaseShape::no_directory);
  MarkSome(random, plan.fbase_shapes, 3, &BaseShape::no_listing);
  MarkSome(random, plan.fbase_shapes, 3, &BaseShape::no_scan);
  MarkSome(random, plan.fbase_shapes, 25, &BaseShape::old_index);
  // A listing deleted by hand leaves its index behind.
  for (BaseShape& shape : plan.fbase_shapes) shape.old_index = shape.old_index || shape.no_listing;
  plan.mbase_paths.clear();
  for (const BaseShape& shape : plan.mbase_shapes) {
    if (shape.no_directory) {
      plan.mbase_paths.push_back(gone[random.Below(std::size(gone))]);
    } else {
      // Half of them in "msgs/", the rest spread over the others.
      const uint64_t roll = random.Below(6);
      plan.mbase_paths.push_back(present[roll < 3 ? 0 : roll - 2]);
    }
  }
  AddAccents(random, plan.mbase_names);
  AddAccents(random, plan.fbase_names);
  return true;
}

}  // namespace

bool PlanBases(InstallationPlan& plan, std::string& error) {
  plan.directories = {plan.data_path, plan.msgs_path};
  plan.mbase_names.clear();
  plan.fbase_names.clear();
  for (size_t i = 0; i < plan.options.mbases; ++i) plan.mbase_names.push_back(BaseName("mbase", i));
  for (size_t i = 0; i < plan.options.fbases; ++i) plan.fbase_names.push_back(BaseName("fbase", i));
  plan.mbase_shapes.assign(plan.options.mbases, BaseShape{});
  plan.fbase_shapes.assign(plan.options.fbases, BaseShape{});
  // Drawn for the lived-in board too, whose scan file lengths then follow
  // the same cycle; its own draws come from a stream of their own.
  PlanTidy(plan);
  if (!plan.options.lived_in) return true;
  plan.mbase_shapes.assign(plan.options.mbases, BaseShape{});
  plan.fbase_shapes.assign(plan.options.fbases, BaseShape{});
  return PlanLivedIn(plan, error);
}

}  // namespace vantor::sample
