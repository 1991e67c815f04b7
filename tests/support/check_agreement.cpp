/*
 * Runs the check on one in-memory copy of a board and the upgrade on another, and gathers as text
 * each way in which the two disagree. CheckThenRun drives it: the check's copy is compared before
 * and after for calls, contents, names and modes, then the check's JSON document and exit status
 * are held against its prediction, and last the prediction against the real run. The helpers below
 * return an empty string for "no difference", so an empty Agreement::difference means agreement.
 * DescribeDisagreement turns the result into a message.
 */
#include "tests/support/check_agreement.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "tests/support/crash_sweep.h"
#include "tests/support/json_reader.h"

namespace vantor::testing {

namespace {

// CheckThenRun expects the check to exit 0 only when the predicted run ends at exactly this text,
// so it has to move along with the last version that the upgrade reaches.
constexpr char kLatestVersion[] = "1.12 A39";

// The operations MemoryEnv counts as changing a file or a name.
constexpr const char* kChangingOperations[] = {
    "create", "write",       "truncate", "sync",      "syncfs",   "syncall",
    "delete", "rename",      "exchange", "link",      "lock",     "permissions",
    "setmode", "setowner",   "mkdir",    "rmdir"};

}  // namespace

// Works byte by byte: 0x1B becomes \x1b, 0xE9 becomes \xe9, and a line end stays so that outputs
// still read as lines.
std::string Printable(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index before the start of
    // kHex without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      text += c;
    } else {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  return text;
}

std::string OutputDifference(const std::string& predicted, const std::string& run) {
  if (predicted == run) return "";
  size_t line_start = 0;
  int line = 1;
  size_t i = 0;
  while (i < predicted.size() && i < run.size() && predicted[i] == run[i]) {
    if (predicted[i] == '\n') {
      line_start = i + 1;
      ++line;
    }
    ++i;
  }
  const auto line_of = [&](const std::string& text) {
    // Reached when one text stops where the other goes on: "a\n" against "a\nb" has line_start 2,
    // the size of the first.
    if (line_start >= text.size()) return std::string("(the end)");
    const size_t end = text.find('\n', line_start);
    return "\"" +
           Printable(text.substr(line_start, end == std::string::npos ? end : end - line_start)) +
           "\"";
  };
  return "output differs at line " + std::to_string(line) + ": predicted " + line_of(predicted) +
         ", the run printed " + line_of(run);
}

namespace {

// Both lists must be sorted, as the binary searches rely on it. A name that is new is reported
// before one that is gone; the last comparison catches lists with the same names in different
// numbers.
std::string NamesDifference(const std::vector<std::string>& before,
                            const std::vector<std::string>& after) {
  for (const std::string& name : after) {
    if (!std::binary_search(before.begin(), before.end(), name)) return "new name " + name;
  }
  for (const std::string& name : before) {
    if (!std::binary_search(after.begin(), after.end(), name)) return "name gone: " + name;
  }
  return before == after ? "" : "names differ";
}

// What the JSON document says against what the check returned.
void CompareDocument(const Agreement& agreement, std::vector<std::string>* differences) {
  JsonValue doc;
  std::string error;
  if (!ParseJson(agreement.check_output, &doc, &error)) {
    differences->push_back("the check's output is not one JSON document: " + error);
    // Without a parsed document the lookups below would only add noise to the one real cause.
    return;
  }
  const JsonValue* output = doc.FindPath("predicted/output");
  const JsonValue* exit_status = doc.FindPath("predicted/exit_status");
  const JsonValue* version = doc.FindPath("predicted/data_version");
  const JsonValue* ok = doc.FindPath("verdict/ok");
  if (output == nullptr || !output->is_string() || output->bytes() != agreement.predicted.output) {
    differences->push_back("the document's predicted/output is not the prediction");
  }
  if (exit_status == nullptr || !exit_status->is_int() ||
      exit_status->integer() != agreement.predicted.exit_status) {
    differences->push_back("the document's predicted/exit_status is not the prediction");
  }
  // An unknown version is an empty string in the prediction and may be null in the document, so
  // null matches only an empty prediction.
  const bool version_matches =
      version != nullptr && ((version->is_string() && version->bytes() == agreement.predicted.data_version) ||
                             (version->is_null() && agreement.predicted.data_version.empty()));
  if (!version_matches) {
    differences->push_back("the document's predicted/data_version is not the prediction");
  }
  // The verdict must be true exactly when the check exited 0.
  if (ok == nullptr || !ok->is_bool() || ok->boolean() != (agreement.check_status == 0)) {
    differences->push_back("the document's verdict/ok does not match the check's exit status " +
                           std::to_string(agreement.check_status));
  }
}

}  // namespace

// Text that atoi cannot read gives 0, so "abc", "0" and "-3" all fall back to 1, and callers can
// divide by the result.
int AgreementStride() {
  const char* text = std::getenv("VANTOR_AGREEMENT_STRIDE");
  const int n = text == nullptr ? 1 : std::atoi(text);
  return n >= 1 ? n : 1;
}

std::string DataVersionIn(const MemoryEnv& env, const std::string& root) {
  Bytes bytes;
  if (!env.GetFile(root + "vantor.dat", &bytes) || bytes.empty()) return "";
  // The first byte counts the characters after it, capped at what the file holds: a count of 8
  // followed by only "1." gives "1.". The test for an empty file above keeps size() - 1 from
  // wrapping.
  const size_t length = std::min<size_t>(bytes[0], bytes.size() - 1);
  return std::string(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

Agreement CheckThenRun(const MemoryEnv& board, const std::string& root, const OtherProcess& other,
                       bool config_unreadable) {
  Agreement agreement;
  std::vector<std::string> differences;

  MemoryEnv check = board;
  if (other) other(check);
  // Taken after the other process has acted, so that its changes are not blamed on the check.
  const Tree files_before = check.Snapshot("/");
  const std::vector<std::string> names_before = check.ListNames("/");
  const Modes modes_before = ModesInMemory(check, "/");
  // The other process's own calls (taking a lock) are not the check's.
  const int changing_before = check.changing_calls();
  // The counts run on from the board's copy, so only the difference to this map belongs to the
  // check.
  const std::map<std::string, int> calls_before = check.calls;
  agreement.check_status = RunProcessIn(
      check, [&] { return RunCheck(CheckFormat::kJson, &agreement.predicted); });
  agreement.check_output = check.output;
  if (const int made = check.changing_calls() - changing_before; made != 0) {
    std::string calls;
    for (const char* operation : kChangingOperations) {
      auto after = check.calls.find(operation);
      auto before = calls_before.find(operation);
      const int count = (after == check.calls.end() ? 0 : after->second) -
                        (before == calls_before.end() ? 0 : before->second);
      if (count != 0) {
        calls += std::string(calls.empty() ? "" : ", ") + operation + " " + std::to_string(count);
      }
    }
    differences.push_back("the check made " + std::to_string(made) + " file-changing calls (" +
                          calls + ")");
  }
  if (std::string diff = TreeDifference(files_before, check.Snapshot("/")); !diff.empty()) {
    differences.push_back("the check changed the board: " + diff);
  }
  if (std::string diff = NamesDifference(names_before, check.ListNames("/")); !diff.empty()) {
    differences.push_back("the check changed the board's names: " + diff);
  }
  if (std::string diff = ModeDifference(modes_before, ModesInMemory(check, "/")); !diff.empty()) {
    differences.push_back("the check changed a mode: " + diff);
  }
  const PredictedRun& predicted = agreement.predicted;
  // A predicted run that exits 0 but stops at "1.12 A37" still wants status 1 from the check.
  const int status_wanted =
      predicted.exit_status == 0 && predicted.data_version == kLatestVersion ? 0 : 1;
  if (agreement.check_status != status_wanted) {
    differences.push_back("the check exits " + std::to_string(agreement.check_status) +
                          " for a predicted run that exits " + std::to_string(predicted.exit_status) +
                          " at \"" + predicted.data_version + "\"");
  }
  CompareDocument(agreement, &differences);

  // Starts from the board again and not from the check's copy, so whatever the check did cannot
  // influence the run it is measured against.
  MemoryEnv run = board;
  if (other) other(run);
  agreement.run_status = RunUpgradeIn(run);
  agreement.run_output = run.output;
  agreement.run_version = DataVersionIn(run, root);

  if (std::string diff = OutputDifference(predicted.output, agreement.run_output); !diff.empty()) {
    differences.push_back(diff);
  }
  if (predicted.exit_status != agreement.run_status) {
    differences.push_back("predicted exit status " + std::to_string(predicted.exit_status) +
                          ", the run's " + std::to_string(agreement.run_status));
  }
  // An empty prediction is excused only while the file is unreadable and the run left its version
  // as it was on the board; a run that moved the version is still a difference.
  const bool version_unknowable = config_unreadable && predicted.data_version.empty() &&
                                  agreement.run_version == DataVersionIn(board, root);
  if (predicted.data_version != agreement.run_version && !version_unknowable) {
    differences.push_back("predicted data version \"" + Printable(predicted.data_version) +
                          "\", the run left \"" + Printable(agreement.run_version) + "\"");
  }
  for (const std::string& difference : differences) agreement.difference += difference + "\n";
  return agreement;
}

std::string DescribeDisagreement(const std::string& board_name, const Agreement& agreement) {
  return "board " + board_name + ":\n" + agreement.difference + "--- predicted (exit " +
         std::to_string(agreement.predicted.exit_status) + ", version \"" +
         Printable(agreement.predicted.data_version) + "\"; the check exits " +
         std::to_string(agreement.check_status) + "):\n" + Printable(agreement.predicted.output) +
         "--- the run (exit " + std::to_string(agreement.run_status) + ", version \"" +
         Printable(agreement.run_version) + "\"):\n" + Printable(agreement.run_output) + "---\n";
}

}  // namespace vantor::testing
