#include "media/merge/merge.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "utils/filename.h"
#include "utils/files.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;

// The shortest decimal text that reads back as exactly `v`.
std::string ShortestDecimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
}

// The chosen streams of input `i` that exist in its file, in the ids' order.
std::vector<const Stream*> Chosen(const types::MediaStreamSelectionInput& in, const FFProbeRes& probe) {
  std::vector<const Stream*> out;
  for (int64_t id : in.IDs) {
    if (id >= 0 && static_cast<size_t>(id) < probe.Streams.size()) out.push_back(&probe.Streams[static_cast<size_t>(id)]);
  }
  return out;
}

Error MergeError(Error cause) { return NewJSError(codes::kMergeError).Wrap(std::move(cause)); }

}  // namespace

std::vector<std::string> CreateInputMappings(const std::vector<types::MediaStreamSelectionInput>& inputs) {
  std::vector<std::string> maps;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (int64_t id : inputs[i].IDs) maps.push_back(fmt::format("{}:{}", i, id));
  }
  return maps;
}

MergeOutputOptions ConfigureOutputOptions(const std::vector<std::string>& maps, std::string_view ext,
                                          const std::vector<types::MediaStreamSelectionInput>& inputs,
                                          const std::vector<FFProbeRes>& probes) {
  MergeOutputOptions o;
  for (const auto& m : maps) {
    o.args.push_back("-map");
    o.args.push_back(m);
  }
  bool transcode_video = false, transcode_audio = false, have_duration = false;
  for (size_t i = 0; i < inputs.size() && i < probes.size(); ++i) {
    for (const Stream* s : Chosen(inputs[i], probes[i])) {
      const std::string codec = stringx::AsciiLower(s->CodecName);
      if (s->CodecType == "video") {
        if (!have_duration && probes[i].Format) {
          double d = 0;
          const std::string& text = probes[i].Format->Duration;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
          if (ec == std::errc() && end == text.data() + text.size() && d > 0) {
            o.duration = d;
            have_duration = true;
          }
        }
        if (codec.find("h264") == std::string::npos && codec.find("hevc") == std::string::npos) transcode_video = true;
      } else if (s->CodecType == "audio") {
        if (codec.find("aac") == std::string::npos && codec.find("mp3") == std::string::npos) transcode_audio = true;
      }
    }
  }
  if (have_duration) {
    o.args.push_back("-t");
    o.args.push_back(ShortestDecimal(o.duration));
  }
  if (ext == ".mkv") {
    o.args.insert(o.args.end(), {"-c:v", "copy", "-c:a", "copy", "-c:s", "srt"});
  } else {
    o.args.insert(o.args.end(), {"-c:s", "mov_text", "-c:v", transcode_video ? "libx264" : "copy", "-c:a",
                                 transcode_audio ? "aac" : "copy"});
  }
  return o;
}

Result<fs::path> PrepareMergeOutputPath(const fs::path& folder, std::string_view prefix, std::string_view name,
                                        std::string_view ext) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failf("mkdir {}: {}", folder.string(), ec.message());
  const std::string base = std::string(prefix) + std::string(name);
  std::string stem = base;
  if (!ext.empty() && base.ends_with(ext)) stem = base.substr(0, base.size() - ext.size());
  fs::path path = folder / base;
  for (int n = 1; utils::FilePathExists(path); ++n) path = folder / fmt::format("{}_{}{}", stem, n, ext);
  return path;
}

Result<std::string> Merge(const Context& ctx, const types::MediaMergeTask& task, const MergeRun& run) {
  const auto& sel = task.StreamInput;
  const std::string ext(utils::FileExt(sel.Name));
  const fs::path out_dir = run.output_dir;

  auto final_path = PrepareMergeOutputPath(out_dir, run.name_prefix, sel.Name, ext);
  if (!final_path) {
    logging::Error("音视频合并准备输出目录失败", {{"outputDir", out_dir.string()}, {"err", final_path.error()}});
    return Fail(MergeError(final_path.error()));
  }
  const fs::path work_root = out_dir / ".corvida";
  const fs::path temp_dir = work_root / task.TaskID;
  // Whatever happens, the work folder does not outlive the merge.
  struct RemoveTemp {
    fs::path dir, root;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      fs::remove(root, ignored);  // only when nothing else is in it
    }
  } cleanup{temp_dir, work_root};
  std::error_code ec;
  fs::remove_all(temp_dir, ec);
  auto tmp = PrepareMergeOutputPath(temp_dir, run.name_prefix, sel.Name, ext);
  if (!tmp) {
    logging::Error("音视频合并准备临时目录失败", {{"tempDir", temp_dir.string()}, {"err", tmp.error()}});
    return Fail(MergeError(tmp.error()));
  }

  const auto maps = CreateInputMappings(sel.Input);
  const auto options = ConfigureOutputOptions(maps, ext, sel.Input, run.probes);
  FFMpeg cmd = NewFFMpeg();
  cmd.SetTaskType(std::string(kTaskTypeConvert));
  if (options.duration > 0) cmd.SetProgressTotal(static_cast<int64_t>(options.duration * 1'000'000));
  cmd.Override();
  if (run.report) cmd.SetReportCallback(run.report);
  for (const auto& in : sel.Input) cmd.AddInput(in.FilePath);
  cmd.AddArgs(options.args);
  cmd.AddArgs({"-y", tmp->string()});
  if (auto s = cmd.Run(ctx); !s) {
    logging::Error("音视频合并失败", {{"err", s.error()}});
    return Fail(MergeError(s.error()));
  }

  // Chosen again now: another program may have taken the name while FFmpeg ran.
  if (auto again = PrepareMergeOutputPath(out_dir, run.name_prefix, sel.Name, ext)) final_path = std::move(again);
  logging::Info("移动合并文件", {{"tempPath", tmp->string()}, {"outputPath", final_path->string()}});
  if (auto s = utils::FileRename(*tmp, *final_path); !s) {
    logging::Error("移动合并文件到最终输出目录失败",
                   {{"tempPath", tmp->string()}, {"outputPath", final_path->string()}, {"err", s.error()}});
    return Fail(MergeError(s.error()));
  }
  return final_path->string();
}

}  // namespace corvida::media
