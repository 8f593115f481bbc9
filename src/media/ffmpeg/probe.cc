/*
 * Describes media files by running ffprobe and decoding its JSON into typed records. Each path is
 * first checked for image content; pictures take their own route, with the image header as a
 * fallback, and other files go straight to ffprobe. The collected streams each carry a copy of
 * their file's format record, and the summary is computed from those alone. Decoding errors travel
 * as thrown Error values inside the parser and leave it as failed Results.
 */
#include "media/ffmpeg/probe.h"

#include <magic.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/tools.h"
#include "media/image/jpeg.h"
#include "platform/subprocess.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Strict field decoding: a present, non-null value must have the field's kind.
struct Decoder {
  // Held by reference, so the JSON value must outlive the decoder.
  const Json& obj;
  std::string where;

  const Json* Get(const char* key) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Str(const char* key, std::string& out) const {
    const Json* v = Get(key);
    if (!v) return;
    // The thrown Error unwinds through the nested decoders to ParseFFProbeOutput, which returns it
    // as a failed Result.
    if (!v->is_string()) throw Bad(key, "string", *v);
    out = v->get<std::string>();
  }
  void Int(const char* key, int64_t& out) const {
    const Json* v = Get(key);
    if (!v) return;
    // nlohmann::json stores parsed non-negative integers as unsigned and also counts them as
    // integers, so this branch takes the negatives and the next one the rest up to INT64_MAX. -1
    // passes here and 25 below; 9223372036854775808, 25.0 and true are refused.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      throw Bad(key, "int", *v);
    }
  }
  Decoder Obj(const char* key) const {
    // Static because the returned Decoder keeps a reference to it; on the empty object later
    // lookups find no key and leave their fields alone.
    static const Json kEmpty = Json::object();
    const Json* v = Get(key);
    if (!v) return Decoder{kEmpty, where + "." + key};
    if (!v->is_object()) throw Bad(key, "object", *v);
    return Decoder{*v, where + "." + key};
  }
  Error Bad(const char* key, std::string_view want, const Json& got) const {
    return Error::Format("json: cannot unmarshal {} into field {}.{} of type {}", got.type_name(), where, key, want);
  }
};

Format DecodeFormat(const Decoder& d) {
  Format f;
  d.Str("filename", f.Filename);
  d.Int("nb_streams", f.NbStreams);
  d.Int("nb_programs", f.NbPrograms);
  d.Int("nb_stream_groups", f.NbStreamGroups);
  d.Str("format_name", f.FormatName);
  d.Str("format_long_name", f.FormatLongName);
  d.Str("start_time", f.StartTime);
  d.Str("duration", f.Duration);
  d.Str("size", f.Size);
  d.Str("bit_rate", f.BitRate);
  d.Int("probe_score", f.ProbeScore);
  Decoder t = d.Obj("tags");
  t.Str("minor_version", f.Tags.MinorVersion);
  t.Str("major_brand", f.Tags.MajorBrand);
  t.Str("compatible_brands", f.Tags.CompatibleBrands);
  t.Str("comment", f.Tags.Comment);
  t.Str("encoder", f.Tags.Encoder);
  return f;
}

Stream DecodeStream(const Decoder& d) {
  Stream s;
  d.Int("index", s.Index);
  d.Str("codec_name", s.CodecName);
  d.Str("codec_long_name", s.CodecLongName);
  d.Str("profile", s.Profile);
  d.Str("codec_type", s.CodecType);
  d.Str("codec_tag_string", s.CodecTagString);
  d.Str("codec_tag", s.CodecTag);
  d.Int("width", s.Width);
  d.Int("height", s.Height);
  d.Int("coded_width", s.CodedWidth);
  d.Int("coded_height", s.CodedHeight);
  d.Int("closed_captions", s.ClosedCaptions);
  d.Int("film_grain", s.FilmGrain);
  d.Int("has_b_frames", s.HasBFrames);
  d.Str("sample_aspect_ratio", s.SampleAspectRatio);
  d.Str("display_aspect_ratio", s.DisplayAspectRatio);
  d.Str("pix_fmt", s.PixFmt);
  d.Int("level", s.Level);
  d.Str("color_range", s.ColorRange);
  d.Str("color_space", s.ColorSpace);
  d.Str("color_transfer", s.ColorTransfer);
  d.Str("color_primaries", s.ColorPrimaries);
  d.Str("chroma_location", s.ChromaLocation);
  d.Str("field_order", s.FieldOrder);
  d.Int("refs", s.Refs);
  d.Str("view_ids_available", s.ViewIdsAvailable);
  d.Str("view_pos_available", s.ViewPosAvailable);
  d.Str("id", s.ID);
  d.Str("r_frame_rate", s.RFrameRate);
  d.Str("avg_frame_rate", s.AvgFrameRate);
  d.Str("time_base", s.TimeBase);
  d.Int("start_pts", s.StartPts);
  d.Str("start_time", s.StartTime);
  d.Int("duration_ts", s.DurationTs);
  d.Str("duration", s.Duration);
  d.Str("bit_rate", s.BitRate);
  d.Int("extradata_size", s.ExtradataSize);
  Decoder disp = d.Obj("disposition");
  auto& x = s.Disposition;
  // Pairs each key with a pointer into s.Disposition, so one loop applies the same integer check
  // to all the flags.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, int64_t*>>{
           {"default", &x.Default},
           {"dub", &x.Dub},
           {"original", &x.Original},
           {"comment", &x.Comment},
           {"lyrics", &x.Lyrics},
           {"karaoke", &x.Karaoke},
           {"forced", &x.Forced},
           {"hearing_impaired", &x.HearingImpaired},
           {"visual_impaired", &x.VisualImpaired},
           {"clean_effects", &x.CleanEffects},
           {"attached_pic", &x.AttachedPic},
           {"timed_thumbnails", &x.TimedThumbnails},
           {"non_diegetic", &x.NonDiegetic},
           {"captions", &x.Captions},
           {"descriptions", &x.Descriptions},
           {"metadata", &x.Metadata},
           {"dependent", &x.Dependent},
           {"still_image", &x.StillImage},
           {"multilayer", &x.Multilayer},
       }) {
    disp.Int(key, *field);
  }
  Decoder t = d.Obj("tags");
  t.Str("language", s.Tags.Language);
  t.Str("title", s.Tags.Title);
  t.Str("handler_name", s.Tags.HandlerName);
  t.Str("vendor_id", s.Tags.VendorID);
  return s;
}

struct MagicCloser {
  void operator()(magic_set* m) const { magic_close(m); }
};

// The MIME type detected from the file's content.
Result<std::string> DetectMimeType(const std::string& path) {
  // MAGIC_SYMLINK examines the target of a link. MAGIC_ERROR makes a failure to open the file a
  // real error instead of a descriptive text that would pass as a type.
  std::unique_ptr<magic_set, MagicCloser> m(magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR));
  if (!m) return Failf("magic_open failed");
  if (magic_load(m.get(), nullptr) != 0) {
    const char* e = magic_error(m.get());
    return Failf("magic_load: {}", e ? e : "cannot load the magic database");
  }
  const char* type = magic_file(m.get(), path.c_str());
  if (!type) {
    const char* e = magic_error(m.get());
    return Fail(Error::New(e ? e : fmt::format("cannot detect the type of {}", path)));
  }
  // The text belongs to the magic handle, which closes on return, so it is copied out.
  return std::string(type);
}

// The whole text must be a number: "1024" passes, while "", "N/A" and "12kb" are refused. A
// refusal can still change out ("12kb" leaves 12), so test the result before using it.
bool ParseInt(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int64_t ParseDurationMicros(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and accepts "inf" and "nan", hence the
  // end and finite checks. "12.5" goes on to give 12500000; "N/A" gives 0.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  double us = v * 1e6;
  // The limit lies just under the int64_t maximum of about 9.22e18; casting a double beyond that
  // range is undefined behaviour.
  if (us >= 9.2e18 || us <= -9.2e18) return 0;
  return static_cast<int64_t>(us);
}

namespace {

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, which a plain char may hold for
  // non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<FFProbeRes> ParseFFProbeOutput(std::string_view json_text) {
  // With exceptions switched off, malformed text comes back as a discarded value instead of a
  // throw that the Error handler below would not match.
  Json j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return Failf("invalid character in ffprobe output");
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into FFProbeRes", j.type_name());
  try {
    FFProbeRes res;
    Decoder root{j, "FFProbeRes"};
    if (const Json* f = root.Get("format")) {
      if (!f->is_object()) throw root.Bad("format", "object", *f);
      res.Format = DecodeFormat(Decoder{*f, "format"});
    }
    if (const Json* ss = root.Get("streams")) {
      if (!ss->is_array()) throw root.Bad("streams", "array", *ss);
      for (const Json& s : *ss) {
        if (!s.is_object()) throw root.Bad("streams", "object", s);
        res.Streams.push_back(DecodeStream(Decoder{s, "streams"}));
      }
    }
    // Must follow the decoding of both keys; without a format record the copies hold defaults.
    for (auto& s : res.Streams) s.Format = res.Format.value_or(media::Format{});
    return res;
  } catch (const Error& e) {
    return Fail(e);
  }
}

Result<FFProbeRes> GetFFProbeRes(const Context& ctx, const std::string& path, const std::string& version) {
  const fs::path bin = ResolveTool("ffprobe", version);
  std::error_code ec;
  // A bare program name may not exist as a path yet still be found by LookPath, so both must fail
  // before giving up. exists() does not set ec for a plain absence, hence the fixed text as
  // fallback.
  if (!fs::exists(bin, ec) && !platform::LookPath(bin.string())) {
    Error err = Error::Format("stat {}: {}", bin.string(), ec ? ec.message() : "no such file or directory");
    logging::Error("ffprobe二进制文件不存在", {{"binPath", bin.string()}, {"version", version}, {"err", err}});
    return Fail(Error::Wrap(fmt::format("ffprobe binary not found at {}", bin.string()), err));
  }
  if (!fs::exists(path, ec)) {
    Error err = Error::Format("stat {}: {}", path, ec ? ec.message() : "no such file or directory");
    logging::Error("目标文件不存在", {{"filePath", path}, {"err", err}});
    return Fail(Error::Wrap(fmt::format("target file not found at {}", path), err));
  }

  platform::ProcessOptions o;
  o.argv = {bin.string(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path};
  auto run = platform::Run(ctx, o);
  Error run_err;
  std::string out, err_text;
  if (!run) {
    run_err = run.error();
  } else {
    out = std::move(run->out);
    err_text = std::move(run->err);
    if (!run->status.ok()) {
      // A signalled status carries 128 plus the signal number, so code 137 is reported as signal
      // 9.
      run_err = run->status.signaled ? Error::Format("signal: {}", run->status.code - 128)
                                     : Error::Format("exit status {}", run->status.code);
    }
  }
  if (run_err) {
    logging::Error("ffprobe执行失败", {{"err", run_err},
                                       {"stderr", err_text},
                                       {"stdout_len", static_cast<int64_t>(out.size())},
                                       {"binPath", bin.string()},
                                       {"filePath", path}});
    return Fail(Error::New(fmt::format("run ffprobe: {}, stderr: {}", run_err.Text(), err_text)));
  }
  if (out.empty()) {
    logging::Error("ffprobe返回空输出", {{"binPath", bin.string()}, {"filePath", path}, {"stderr", err_text}});
    return Fail(Error::New(fmt::format("ffprobe returned empty output, stderr: {}", err_text)));
  }
  auto res = ParseFFProbeOutput(out);
  if (!res) {
    logging::Error("解析ffprobe输出失败", {{"err", res.error()}, {"output", out}});
    return Fail(Error::Wrap("unmarshal ffprobe response", res.error()));
  }
  return res;
}

std::optional<std::vector<Stream>> GetImageNativeStream(const Context& ctx, const std::string& path) {
  auto mime = DetectMimeType(path);
  // Failed detection is only a warning: nullopt sends GetFilesStream on to the ordinary probe.
  if (!mime) {
    logging::Warn("mimetype解析文件失败", {{"err", mime.error()}, {"filePath", path}});
    return std::nullopt;
  }
  if (mime->substr(0, mime->find('/')) != "image") return std::nullopt;
  auto res = GetFFProbeRes(ctx, path, CurrentToolVersions().FFProbe);
  // A failed probe is not returned, since GetFFProbeRes has logged it and the header reader gets
  // its turn. ffprobe labels pictures as video, so without the new label SummarizeStreams would
  // call the file a video.
  if (res && !res->Streams.empty()) {
    for (auto& s : res->Streams) s.CodecType = "image";
    return std::move(res->Streams);
  }
  // The system's FFmpeg may not read every image format (HEIF, AVIF); the
  // image decoder's header then describes the picture.
  auto header = ReadImageHeader(path);
  if (!header) return std::nullopt;
  Stream s;
  s.CodecType = "image";
  s.CodecName = header->Format;
  s.Width = header->Width;
  s.Height = header->Height;
  s.Format.Filename = path;
  s.Format.NbStreams = 1;
  s.Format.FormatName = header->Format;
  std::error_code ec;
  // Stored as text because SummarizeStreams parses it back; if the size cannot be read, the field
  // stays empty and is skipped there.
  if (auto size = fs::file_size(path, ec); !ec) s.Format.Size = std::to_string(size);
  return std::vector<Stream>{std::move(s)};
}

Result<FilesStreams> GetFilesStream(const Context& ctx, const std::vector<std::string>& paths) {
  FilesStreams out;
  for (const auto& path : paths) {
    if (auto img = GetImageNativeStream(ctx, path)) {
      out.Streams.insert(out.Streams.end(), img->begin(), img->end());
      continue;
    }
    auto res = GetFFProbeRes(ctx, path, CurrentToolVersions().FFProbe);
    if (!res) return Fail(res.error());
    // Tests the unfiltered list: a file with nothing but data streams is not recorded here, and it
    // adds no streams below either.
    if (res->Streams.empty()) {
      out.PathsWithoutStream.push_back(path);
      continue;
    }
    for (auto& s : res->Streams) {
      if (s.CodecType == "video" || s.CodecType == "audio" || s.CodecType == "subtitle") out.Streams.push_back(s);
    }
  }
  return out;
}

MediaInfo SummarizeStreams(const std::string& path, std::vector<Stream> streams) {
  MediaInfo m;
  m.Info.FilePath = path;
  m.Streams = std::move(streams);
  if (m.Streams.empty()) return m;
  // Reads the first stream's format only, so the streams should come from one file, where the
  // copies are equal.
  const Format& f = m.Streams.front().Format;
  // ffprobe may list several names for one container: "mov,mp4,m4a" becomes "MOV", and a name
  // without a comma is kept whole.
  m.Info.Format = Upper(f.FormatName.substr(0, f.FormatName.find(',')));
  m.Info.Duration = ParseDurationMicros(f.Duration);
  if (int64_t v = 0; ParseInt(f.Size, v)) m.Info.Size = v;
  if (int64_t v = 0; ParseInt(f.BitRate, v)) m.Info.Bitrate = v;
  bool has_video = false, has_audio = false, has_image = false;
  for (const auto& s : m.Streams) {
    if (s.CodecType == "audio") {
      has_audio = true;
      m.Info.HasAudio = true;
    } else if (s.CodecType == "video") {
      if (!has_video) {
        m.Info.Width = s.Width;
        m.Info.Height = s.Height;
      }
      has_video = true;
    } else if (s.CodecType == "image") {
      // An image sets the size only while no video has been seen; a later first video still
      // overwrites it, because its own test ignores has_image.
      if (!has_video && !has_image) {
        m.Info.Width = s.Width;
        m.Info.Height = s.Height;
      }
      has_image = true;
    }
  }
  // Video outranks audio and audio outranks image, whatever the stream order.
  m.Info.FileType = has_video ? "video" : has_audio ? "audio" : has_image ? "image" : "";
  return m;
}

Result<MediaInfo> GetMediaInfo(const Context& ctx, const std::string& path) {
  // A file whose streams were all filtered out still succeeds with an empty list, giving a summary
  // without a file type.
  auto streams = GetFilesStream(ctx, {path});
  if (!streams) return Fail(NewJSError(codes::kGetMediaInfoError).Wrap(streams.error()));
  return SummarizeStreams(path, std::move(streams->Streams));
}

}  // namespace corvida::media
