/*
 * Builds the named constant sets that the page receives and checks dialog strings against fixed
 * lists. BuildSets pairs each published name with a constant from the header, so a changed
 * spelling there reaches the page without an edit here. A new constant, however, is published only
 * once it is added to its set by hand. The two validators keep lists of their own and do not
 * consult the sets, so a new dialog type has to be entered in both places.
 */
#include "core/records/enums.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace corvida::enums {

namespace {

// Copies the views into owned strings, so the resulting set does not depend on the storage behind
// its arguments.
ConstantSet Set(std::string name,
                std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  ConstantSet set{std::move(name), {}};
  // emplace_back is needed here: std::string converts from string_view only explicitly, so
  // push_back would not accept the pair.
  for (const auto& [constant, value] : values) set.values.emplace_back(constant, value);
  return set;
}

// The order of the sets in this list is the publishing order, and the order within a set is kept
// as well.
std::vector<ConstantSet> BuildSets() {
  return {
      Set("NetworkRule", {{"SYSTEM", kNetworkRuleSystem},
                          {"DIRECT", kNetworkRuleDirect},
                          {"HTTP", kNetworkRuleHTTP},
                          {"SOCKS5", kNetworkRuleSocks5}}),
      Set("ConverterType", {{"VIDEO", kConverterTypeVideo},
                            {"AUDIO", kConverterTypeAudio},
                            {"IMAGE", kConverterTypeImage}}),
      Set("DownloadOutputType", {{"VIDEO", kDownloadOutputTypeVideo},
                                 {"AUDIO", kDownloadOutputTypeAudio},
                                 {"IMAGE", kDownloadOutputTypeImage},
                                 {"FILE", kDownloadOutputTypeFile}}),
      Set("DialogType", {{"INFO", kDialogTypeInfo},
                         {"WARNING", kDialogTypeWarning},
                         {"ERROR", kDialogTypeError},
                         {"QUESTION", kDialogTypeQuestion}}),
      Set("MediaType",
          {{"VIDEO", kMediaTypeVideo}, {"AUDIO", kMediaTypeAudio}, {"IMAGE", kMediaTypeImage}}),
      Set("ComponentUpdateEvent", {{"SUCCESS", kComponentUpdateEventSuccess},
                                   {"FAILED", kComponentUpdateEventFailed},
                                   {"UPDATING", kComponentUpdateEventUpdating},
                                   {"CONTACT_DIALOG", kComponentUpdateEventContactDialog},
                                   {"DOWNLOAD_DIALOG", kComponentUpdateEventDownloadDialog},
                                   {"INSTALLING_DIALOG", kComponentUpdateEventInstallingDialog}}),
      Set("AppUpdateEvent", {{"INSTALL_BUTTON", kAppUpdateEventInstallButton},
                             {"JUMP_WEB_BUTTON", kAppUpdateEventJumpWebButton},
                             {"PROGRESS_DIALOG", kAppUpdateEventProgressDialog},
                             {"INSTALL_DIALOG", kAppUpdateEventInstallDialog},
                             {"JUMP_WEB_DIALOG", kAppUpdateEventJumpWebDialog}}),
      Set("ResourceURLType",
          {{"POST", kResourceURLTypePost}, {"RESOURCE", kResourceURLTypeResource}}),
      Set("DownloadStatus", {{"PENDING", kDownloadStatusPending},
                             {"PREPARING", kDownloadStatusPreparing},
                             {"WAITING_DOWNLOAD", kDownloadStatusWaitingDownload},
                             {"DOWNLOADING", kDownloadStatusDownloading},
                             {"WAITING_CONVERT", kDownloadStatusWaitingConvert},
                             {"CONVERTING", kDownloadStatusConverting},
                             {"MOVING", kDownloadStatusMoving},
                             {"COMPLETED", kDownloadStatusCompleted},
                             {"FAILED", kDownloadStatusFailed}}),
  };
}

}  // namespace

const std::vector<ConstantSet>& PublishedConstantSets() {
  // Built on the first call, with initialisation guarded by the language against concurrent
  // callers. Later calls return the same vector, so references to it stay valid.
  static const std::vector<ConstantSet>& sets = *new std::vector<ConstantSet>(BuildSets());  // never destroyed
  return sets;
}

bool IsValidDialogType(std::string_view type) {
  // The element type and the size are deduced from the list, so adding an entry needs no other
  // change.
  constexpr std::array kValid{kDialogTypeInfo, kDialogTypeError, kDialogTypeWarning,
                              kDialogTypeQuestion};
  // The match is exact and case-sensitive: "info" passes, while "Info" and an empty string do not.
  return std::ranges::find(kValid, type) != kValid.end();
}

bool IsValidDialogFilterType(std::string_view type) {
  // These are filter names, not media types: "subtitle" is accepted although no media type has
  // that value, and "file" is rejected although kMediaTypeFile exists.
  constexpr std::array kValid{kDialogFilterAudio, kDialogFilterImage, kDialogFilterVideo,
                              kDialogFilterSubtitle};
  return std::ranges::find(kValid, type) != kValid.end();
}

}  // namespace corvida::enums
