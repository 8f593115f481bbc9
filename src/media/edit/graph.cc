#include "media/edit/graph.h"

#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "media/convert/formats.h"
#include "utils/filename.h"

namespace corvida::media::edit {
namespace {

std::string F(double v) { return fmt::format("{:f}", v); }

std::string Escape(std::string_view in, std::string_view specials) {
  std::string out;
  out.reserve(in.size() + 8);
  for (char c : in) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

bool IsVideoFile(std::string_view path) {
  const std::string ext = stringx::AsciiLower(utils::FileExt(path));
  for (const auto& f : VideoFormats()) {
    if (f.Extension == ext) return true;
  }
  return false;
}

Error TrimTooLong(double whole, double start, double end) {
  return NewJSError(codes::kVideoEditTrimTimeError)
      .WithDetail(fmt::format("cutting {:g} s and {:g} s leaves nothing of {:g} s", start, end, whole));
}

// Whole seconds of the source, as the trim counts them.
double WholeSeconds(int64_t us) { return static_cast<double>(us / 1'000'000); }

std::string AtempoChain(double speed) {
  if (speed > 2) return "atempo=2,atempo=" + F(speed / 2);
  if (speed < 0.5) return "atempo=0.5,atempo=" + F(speed * 2);
  return "atempo=" + F(speed);
}

// "[i:v]scale=...,format=rgba,colorchannelmixer=aa=...[wm]": the element
// sized as a share of the frame it lands on.
std::string ScaleElement(const VideoEditElementSettings& el, int index, int64_t a, int64_t b) {
  const double c = static_cast<double>(el.Width) / static_cast<double>(el.Height);
  const double m = std::min(static_cast<double>(a), static_cast<double>(b) * c);
  const std::string scale =
      m > m / c ? "scale=-1:" + F(m / c * el.Size / 100) : "scale=" + F(m * el.Size / 100) + ":-1";
  return fmt::format("[{}:v]{},format=rgba,colorchannelmixer=aa={}[wm]", index, scale, F(el.Transparency / 100));
}

std::string OverlayElement(const VideoEditElementSettings& el) {
  std::string s = fmt::format(
      "overlay=x='max(0,min(main_w-overlay_w,main_w*{}-overlay_w/2))':"
      "y='max(0,min(main_h-overlay_h,main_h*{}-overlay_h/2))'",
      F(el.PositionX / 100), F(el.PositionY / 100));
  if (IsVideoFile(el.ElementFilePath)) s += ":shortest=1";
  return s;
}

std::string SegmentsGraph(const std::vector<std::pair<double, double>>& kept, bool audio) {
  std::vector<std::string> parts;
  std::string labels;
  for (size_t j = 0; j < kept.size(); ++j) {
    const auto [s, e] = kept[j];
    parts.push_back(fmt::format("[0:v]trim=start={}:end={},setpts=PTS-STARTPTS[v{}]", F(s), F(e), j));
    labels += fmt::format("[v{}]", j);
    if (audio) {
      parts.push_back(fmt::format("[0:a]atrim=start={}:end={},asetpts=PTS-STARTPTS[a{}]", F(s), F(e), j));
      labels += fmt::format("[a{}]", j);
    }
  }
  parts.push_back(audio ? fmt::format("{}concat=n={}:v=1:a=1[remove_out_v][remove_out_a]", labels, kept.size())
                        : fmt::format("{}concat=n={}:v=1:a=0[remove_out_v]", labels, kept.size()));
  return Join(parts, ";");
}

enum class Mode { kEdit, kPreview };

constexpr size_t kMaxKeptSegments = 500;

// The picture pieces shared by the edit and the preview, and the time and
// audio pieces of the edit. Each graph piece carries its own output label;
// the current labels follow what was actually produced.
Result<EditCommand> Build(const VideoEditSettings& s, const EditSource& src, const std::vector<SilentInterval>& silences,
                          const BuildOptions& opts, Mode mode, double at_seconds) {
  if (auto ok = Validate(s); !ok) return Fail(ok.error());
  if (src.width <= 0 || src.height <= 0) {
    return Fail(NewJSError(codes::kInvalidParameterError).WithDetail("the video has no picture size"));
  }
  const bool preview = mode == Mode::kPreview;
  const bool vaapi = !preview && opts.encoder == "h264_vaapi";
  const auto& scene = s.Scene;
  const auto& oe = s.OpeningEnding;
  const auto& el = s.Element;
  const bool framed = scene.Scale != "origin";
  const bool has_lut = !s.Filter.LutsPath.empty();
  const double speed = preview ? 1 : s.Speed.Speed;
  const bool keep_audio = !preview && !s.Audio.Mute;
  const bool audio_in = keep_audio && src.has_audio;  // the source's audio goes through the graph
  const auto* opening = preview || !oe.OpeningFileinfo ? nullptr : &*oe.OpeningFileinfo;
  const auto* ending = preview || !oe.EndingFileinfo ? nullptr : &*oe.EndingFileinfo;

  EditCommand cmd;
  cmd.total_us = src.duration_us + (opening ? opening->Duration : 0) + (ending ? ending->Duration : 0);
  auto& args = cmd.args;
  if (vaapi) args.insert(args.end(), {"-vaapi_device", "/dev/dri/renderD128"});
  if (preview) args.insert(args.end(), {"-ss", F(at_seconds)});
  args.insert(args.end(), {"-i", src.path});
  int next = 1;
  int element_idx = -1, fill_idx = -1, opening_idx = -1, ending_idx = -1;
  if (!el.ElementFilePath.empty()) {
    element_idx = next++;
    if (IsVideoFile(el.ElementFilePath)) args.insert(args.end(), {"-stream_loop", "-1"});
    args.insert(args.end(), {"-i", el.ElementFilePath});
  }
  int64_t fill = framed ? scene.Fill.Type : 0;
  if (fill == kFillImage && scene.Fill.Arg.empty()) fill = 0;
  // A canvas of another shape always gets filled: black unless chosen otherwise.
  if (framed && fill != kFillBlur && fill != kFillImage) fill = kFillColor;
  if (fill == kFillImage) {
    fill_idx = next++;
    args.insert(args.end(), {"-loop", "1", "-i", scene.Fill.Arg});
  }
  if (opening) {
    opening_idx = next++;
    args.insert(args.end(), {"-i", opening->FilePath});
  }
  if (ending) {
    ending_idx = next++;
    args.insert(args.end(), {"-i", ending->FilePath});
  }

  std::string v = "[0:v]";
  std::string a;  // audio produced by the graph
  double main_seconds = static_cast<double>(src.duration_us) / 1e6;

  // Time selection: silence removal (within the trimmed range when trimming
  // too), else the trim alone.
  std::string removal, vtrim, atrim;
  if (!preview) {
    const double whole = WholeSeconds(src.duration_us);
    const double start = oe.StartDuration, stop = whole - oe.EndDuration;
    if (oe.Trim && whole <= oe.StartDuration + oe.EndDuration) {
      return Fail(TrimTooLong(whole, oe.StartDuration, oe.EndDuration));
    }
    if (s.Audio.RemoveSilence && src.has_audio && !silences.empty()) {
      auto kept = KeptSegments(silences, main_seconds);
      if (oe.Trim) {
        std::vector<std::pair<double, double>> clipped;
        for (auto [b, e] : kept) {
          b = std::max(b, start);
          e = std::min(e, stop);
          if (e > b) clipped.emplace_back(b, e);
        }
        kept = std::move(clipped);
      }
      if (kept.size() > kMaxKeptSegments) {
        // Each kept stretch is a trim in one filter argument, which the
        // system caps at 128 KiB.
        return Fail(NewJSError(codes::kVideoEditError)
                        .WithDetail(fmt::format("{} stretches between silences: choose a longer minimum silence",
                                                kept.size())));
      }
      if (kept.empty()) {
        return Fail(NewJSError(codes::kVideoEditError).WithDetail("nothing is left once the silence is removed"));
      }
      removal = SegmentsGraph(kept, audio_in);
      v = "[remove_out_v]";
      if (audio_in) a = "[remove_out_a]";
      main_seconds = 0;
      for (auto [b, e] : kept) main_seconds += e - b;
    } else if (oe.Trim) {
      vtrim = fmt::format("[0:v]trim=start={}:end={},setpts=PTS-STARTPTS[vtrim]", F(start), F(stop));
      v = "[vtrim]";
      if (audio_in) {
        atrim = fmt::format("[0:a]atrim=start={}:end={},asetpts=PTS-STARTPTS[atrim]", F(start), F(stop));
        a = "[atrim]";
      }
      main_seconds = stop - start;
    }
  }

  const std::string canvas = CanvasSize(scene.Scale, src.width, src.height);
  const std::string lut = has_lut ? "lut3d=file=" + EscapeVFPath(s.Filter.LutsPath) : "";

  auto clip_pieces = [&](const types::VideoInfo* clip, int idx, const char* name) -> std::string {
    if (!clip) return "";
    const std::string size = framed ? canvas : fmt::format("{}:{}", src.width, src.height);
    std::string out = fmt::format("[{}:v]scale={},setsar=1,fps=30[{}]", idx, size, name);
    if (!keep_audio) return out;
    if (clip->HasVideo) {  // the flag carries "has audio"
      return out + fmt::format(";[{}:a]aresample=44100,aformat=cl=stereo[{}_a]", idx, name);
    }
    return out + fmt::format(";anullsrc=cl=stereo:r=44100:d={}[{}_a]", F(static_cast<double>(clip->Duration) / 1e6),
                             name);
  };
  const std::string opening_text = clip_pieces(opening, opening_idx, "opening");
  const std::string ending_text = clip_pieces(ending, ending_idx, "ending");

  std::string blurred, bg_image, element;
  if (fill == kFillBlur) {
    blurred = v + "split=2[origin][blurred];" +
              fmt::format("[blurred]scale={0}:force_original_aspect_ratio=increase,crop={0},format=yuv420p,setsar=1{1},"
                          "boxblur={2}[bg]",
                          canvas, speed != 1 ? ",setpts=PTS/" + F(speed) : "",
                          scene.Fill.Arg.empty() ? "20" : scene.Fill.Arg);
    v = "[origin]";
  }
  if (fill == kFillImage) {
    bg_image = fmt::format("[{}:v]scale={}{}[bg]", fill_idx, canvas, has_lut ? "," + lut : "");
  }
  if (element_idx >= 0) {
    int64_t fw = src.width, fh = src.height;
    if (framed) {
      auto colon = canvas.find(':');
      fw = std::stoll(canvas.substr(0, colon));
      fh = std::stoll(canvas.substr(colon + 1));
    }
    element = ScaleElement(el, element_idx, fw, fh);
  }

  const std::string scene_filter = framed ? "scale=" + canvas + ":force_original_aspect_ratio=decrease,fps=30,setsar=1"
                                          : "scale=iw:ih,fps=30,setsar=1";
  // The speed change goes before the scene's fps filter, so the result is
  // resampled to a steady 30 frames a second instead of keeping every frame
  // at the new pace.
  const std::string chain = v + Join({scene.HorizontalMirror ? "hflip" : "", speed != 1 ? "setpts=PTS/" + F(speed) : "",
                                      scene_filter, lut},
                                     ",") +
                            "[scene]";
  v = "[scene]";

  std::string canvas_text;
  if (fill == kFillColor) {
    const std::string color = scene.Fill.Type == kFillColor && !scene.Fill.Arg.empty() ? scene.Fill.Arg : "black";
    canvas_text = fmt::format("[scene]pad={}:(ow-iw)/2:(oh-ih)/2:{}[canvas]", canvas, color);
  } else if (fill == kFillBlur) {
    canvas_text = "[bg][scene]overlay=(W-w)/2:(H-h)/2[canvas]";
  } else if (fill == kFillImage) {
    canvas_text = "[bg][scene]overlay=(W-w)/2:(H-h)/2:shortest=1[canvas]";  // the looped picture never ends
  }
  if (!canvas_text.empty()) v = "[canvas]";

  std::string overlay;
  if (!element.empty()) {
    overlay = v + "[wm]" + OverlayElement(el) + "[vout]";
    v = "[vout]";
  }

  std::vector<std::string> parts = {removal,  opening_text, ending_text, vtrim,       atrim,  blurred,
                                    bg_image, element,      chain,       canvas_text, overlay};

  if (keep_audio && speed != 1 && (audio_in)) {
    parts.push_back((a.empty() ? "[0:a]" : a) + AtempoChain(speed) + "[aout]");
    a = "[aout]";
  }
  if (opening || ending) {
    if (keep_audio) {
      if (audio_in) {
        parts.push_back((a.empty() ? "[0:a]" : a) + "aresample=44100,aformat=cl=stereo[asample]");
      } else {
        parts.push_back("anullsrc=cl=stereo:sample_rate=44100:d=" + F(main_seconds / speed) + "[asample]");
      }
      a = "[asample]";
    }
    std::string inputs;
    int n = 1;
    if (opening) {
      inputs += keep_audio ? "[opening][opening_a]" : "[opening]";
      ++n;
    }
    inputs += v + a;
    if (ending) {
      inputs += keep_audio ? "[ending][ending_a]" : "[ending]";
      ++n;
    }
    parts.push_back(keep_audio ? fmt::format("{}concat=n={}:v=1:a=1[vconcat][aconcat]", inputs, n)
                               : fmt::format("{}concat=n={}:v=1:a=0[vconcat]", inputs, n));
    v = "[vconcat]";
    if (keep_audio) a = "[aconcat]";
  }
  if (vaapi) {
    parts.push_back(v + "format=nv12,hwupload[vhw]");
    v = "[vhw]";
  }

  cmd.graph = Join(parts, ";");
  cmd.video_label = v;
  cmd.audio_label = a;
  args.insert(args.end(), {"-filter_complex", cmd.graph, "-map", v});
  if (preview) {
    // Fast PNG compression: the still is made again at every settings change.
    args.insert(args.end(), {"-frames:v", "1", "-c:v", "png", "-compression_level", "1", "-f", "image2", "-update", "1"});
    return cmd;
  }
  if (!a.empty()) args.insert(args.end(), {"-map", a});
  if (!keep_audio) {
    args.push_back("-an");
  } else if (!a.empty()) {
    args.insert(args.end(), {"-c:a", "aac"});
  } else {
    args.insert(args.end(), {"-map", "0:a?", "-c:a", "copy"});
  }
  args.insert(args.end(), {"-c:v", opts.encoder});
  if (vaapi) return cmd;
  if (opts.encoder == "libx264" && !opts.x264_preset.empty()) args.insert(args.end(), {"-preset", opts.x264_preset});
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  return cmd;
}

}  // namespace

std::string EscapeVFPath(std::string_view path) { return Escape(Escape(path, "\\':"), "\\'[],;"); }

std::pair<int64_t, int64_t> CalculatePadding(int64_t w, int64_t h, double r) {
  double cw = static_cast<double>(w), ch = static_cast<double>(h);
  const double current = cw / ch;
  if (r < current) ch = cw / r;
  if (r > current) cw = r * ch;
  auto even = [](double x) {
    auto n = static_cast<int64_t>(std::round(x));
    return n % 2 == 0 ? n : n + 1;
  };
  return {even(cw), even(ch)};
}

std::string CanvasSize(std::string_view scale, int64_t w, int64_t h) {
  if (scale == "origin") return "iw:ih";
  if (scale == "1:1") return "1080:1080";
  if (scale == "3:4") return "1080:1440";
  if (scale == "4:3") return "1440:1080";
  if (scale == "16:9") return "1920:1080";
  if (scale == "9:16") return "1080:1920";
  auto ratio = ParseRatio(scale);
  if (!ratio) return fmt::format("{}:{}", w, h);
  auto [cw, ch] = CalculatePadding(w, h, ratio->first / ratio->second);
  return fmt::format("{}:{}", cw, ch);
}

std::vector<SilentInterval> ParseSilenceIntervals(std::string_view text) {
  auto grab = [&](const std::regex& re) {
    std::vector<double> out;
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
      double v = 0;
      try {
        v = std::stod((*it)[1].str());
      } catch (...) {
        v = 0;
      }
      out.push_back(v);
    }
    return out;
  };
  static const std::regex kStart(R"(silence_start: ([\d.]+))");
  static const std::regex kEnd(R"(silence_end: ([\d.]+))");
  auto starts = grab(kStart);
  auto ends = grab(kEnd);
  std::vector<SilentInterval> out;
  for (size_t i = 0; i < std::min(starts.size(), ends.size()); ++i) out.push_back({starts[i], ends[i]});
  return out;
}

std::vector<std::pair<double, double>> KeptSegments(const std::vector<SilentInterval>& intervals, double duration) {
  std::vector<std::pair<double, double>> kept;
  double prev = 0;
  for (const auto& iv : intervals) {
    if (iv.Start > prev + 0.1) kept.emplace_back(prev, iv.Start);
    prev = iv.End;
  }
  if (prev < duration - 0.1) kept.emplace_back(prev, duration);
  return kept;
}

std::string GetRemoveSilenceFilterComplex(const std::vector<SilentInterval>& intervals, double duration) {
  if (intervals.empty()) return "";
  return SegmentsGraph(KeptSegments(intervals, duration), true) + ";";
}

bool NeedsFilter(const VideoEditSettings& s) {
  return s.Scene.HorizontalMirror || s.Scene.Scale != "origin" || !s.Filter.LutsPath.empty() ||
         s.Audio.RemoveSilence || s.OpeningEnding.OpeningFileinfo || s.OpeningEnding.EndingFileinfo ||
         !s.Element.ElementFilePath.empty() || s.Speed.Speed != 1;
}

Result<EditCommand> BuildSimpleCommand(const VideoEditSettings& s, const EditSource& src) {
  if (auto ok = Validate(s); !ok) return Fail(ok.error());
  const auto& oe = s.OpeningEnding;
  const bool mute = s.Audio.Mute;
  if (!mute && !oe.Trim) {
    return Fail(NewJSError(codes::kInvalidParameterError).WithDetail("the settings change nothing"));
  }
  EditCommand cmd;
  cmd.total_us = src.duration_us;
  const double whole = WholeSeconds(src.duration_us);
  if (oe.Trim) {
    if (whole <= oe.StartDuration + oe.EndDuration) return Fail(TrimTooLong(whole, oe.StartDuration, oe.EndDuration));
    cmd.args = {"-ss", F(oe.StartDuration), "-to", F(whole - oe.EndDuration), "-i", src.path};
    if (mute) {
      cmd.args.insert(cmd.args.end(), {"-an", "-c:v", "copy"});
    } else {
      cmd.args.insert(cmd.args.end(), {"-c", "copy"});
    }
    return cmd;
  }
  cmd.args = {"-i", src.path, "-c:v", "copy", "-an"};
  return cmd;
}

Result<EditCommand> BuildFilterCommand(const VideoEditSettings& s, const EditSource& src,
                                       const std::vector<SilentInterval>& silences, const BuildOptions& opts) {
  return Build(s, src, silences, opts, Mode::kEdit, 0);
}

Result<EditCommand> BuildPreviewCommand(const VideoEditSettings& s, const EditSource& src, double at_seconds) {
  if (!std::isfinite(at_seconds) || at_seconds < 0) at_seconds = 0;
  return Build(s, src, {}, {}, Mode::kPreview, at_seconds);
}

}  // namespace corvida::media::edit
