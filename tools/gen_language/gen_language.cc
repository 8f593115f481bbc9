// Writes resources/language.json: every language tag the program knows, in
// display order, with its name written in that language.
//
// Names come from ICU's locale data. ICU has no own-language name for a few
// tags (it hands the code back); those take a hand-written name from
// kOverrides, and failing that the English name.
//
// Build and run by hand (see README.md next to this file); it is not part
// of the CMake build.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

namespace {

// Table order is display order: callers sort languages by row number.
const std::vector<std::string_view> kTags = {
    "en", "en-us", "en-gb", "en-ca", "en-au", "en-in", "en-ie", "zh", "zh-hans", "zh-hant",
    "zh-cn", "zh-tw", "zh-hk", "zh-sg", "yue", "yue-hk", "nan", "nan-tw", "hak", "hak-tw",
    "es", "es-mx", "es-es", "es-us", "es-419", "lad", "hi", "hi-latn", "ur", "ar",
    "pt", "pt-br", "pt-pt", "bn", "bn-in", "ru", "ru-latn", "fr", "fr-fr", "fr-ca",
    "fr-be", "fr-ch", "id", "ms", "ms-sg", "de", "de-de", "de-at", "de-ch", "ja",
    "tr", "te", "ta", "vi", "mr", "ko", "it", "th", "jv", "pa",
    "pl", "pcm", "sw", "ha", "ps", "af", "ak", "am", "as", "az",
    "ba", "be", "bg", "bi", "bm", "bo", "br", "brx", "bs", "ca",
    "co", "cr", "cs", "cy", "da", "doi", "ee", "el", "eo", "et",
    "eu", "fa", "fa-af", "fa-ir", "ff", "fi", "fil", "fj", "fo", "fy",
    "ga", "gd", "gl", "gn", "gu", "guz", "ho", "hr", "hsb", "ht",
    "hu", "ia", "ie", "ig", "ik", "is", "iu", "iw", "ka", "kam",
    "ki", "kk", "kl", "kln", "km", "kn", "kok", "ks", "ku", "ky",
    "la", "lb", "lg", "ln", "lo", "lt", "lu", "luo", "lus", "lv",
    "luy", "mai", "mas", "mer", "mg", "mi", "mk", "ml", "mn", "mn-mong",
    "mni", "mo", "mt", "my", "mxp", "na", "nd", "ne", "nl", "nl-be",
    "nl-nl", "no", "nr", "nso", "nv", "oc", "om", "or", "pap", "qu",
    "rm", "rn", "ro", "rw", "sa", "sat", "sc", "scn", "sd", "sg",
    "sh", "si", "sk", "sl", "sm", "sn", "so", "sr", "sr-cyrl", "sr-latn",
    "ss", "st", "su", "sv", "tg", "ti", "tk", "tl", "tlh", "tn",
    "to", "tok", "tpi", "ts", "tt", "tw", "ug", "uk", "uz", "ve",
    "vo", "vro", "wal", "wo", "xh", "yi", "yo", "zu", "aa", "ab",
    "akk", "arc", "ase", "ay", "bgc", "bh", "chr", "cho", "cop", "dsb",
    "dz", "haw", "hy", "sdp", "sq",
};

// Own-language names for tags that ICU cannot name in their own language
// (it hands back the code), plus "mo", which ICU folds into Romanian. Used
// verbatim: some are lower-case by convention ("toki pona").
const std::map<std::string_view, std::string_view> kOverrides = {
    {"aa", "Qafaraf"},
    {"ab", "Аҧсшәа"},
    {"akk", "Akkadû"},
    {"arc", "ܐܪܡܝܐ"},
    {"ase", "American Sign Language"},
    {"ay", "Aymar aru"},
    {"ba", "Башҡорт теле"},
    {"bh", "भोजपुरी"},
    {"bi", "Bislama"},
    {"cho", "Chahta"},
    {"co", "Corsu"},
    {"cop", "Ⲙⲉⲧⲣⲉⲙⲛ̀ⲭⲏⲙⲓ"},
    {"cr", "Nēhiyawēwin"},
    {"fj", "Vosa Vakaviti"},
    {"gn", "Avañe'ẽ"},
    {"hak", "客家話"},
    {"hak-tw", "客家話（臺灣）"},
    {"ho", "Hiri Motu"},
    {"ie", "Interlingue"},
    {"ik", "Iñupiatun"},
    {"iu", "ᐃᓄᒃᑎᑐᑦ"},
    {"la", "Latina"},
    {"lad", "Djudeo-espanyol"},
    {"lus", "Mizo ṭawng"},
    {"mo", "Moldovenească"},
    {"mxp", "Ayuujk"},
    {"na", "Dorerin Naoero"},
    {"nan", "閩南語"},
    {"nan-tw", "閩南語（臺灣）"},
    {"nr", "isiNdebele seSewula"},
    {"nso", "Sesotho sa Leboa"},
    {"nv", "Diné bizaad"},
    {"oc", "Occitan"},
    {"pap", "Papiamentu"},
    {"scn", "Sicilianu"},
    {"sdp", "Sherdukpen"},
    {"sm", "Gagana Sāmoa"},
    {"ss", "SiSwati"},
    {"st", "Sesotho"},
    {"tlh", "tlhIngan Hol"},
    {"tn", "Setswana"},
    {"tok", "toki pona"},
    {"tpi", "Tok Pisin"},
    {"ts", "Xitsonga"},
    {"tw", "Twi"},
    {"ve", "Tshivenḓa"},
    {"vo", "Volapük"},
    {"vro", "Võro"},
    {"wal", "Wolaytta"},
};

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ICU returns a subtag's code when `display` has no name for it.
bool FullyNamed(const icu::Locale& loc, const icu::Locale& display) {
  icu::UnicodeString part;
  if (loc.getDisplayLanguage(display, part) == icu::UnicodeString(loc.getLanguage())) return false;
  if (*loc.getScript() != '\0' &&
      loc.getDisplayScript(display, part) == icu::UnicodeString(loc.getScript())) {
    return false;
  }
  if (*loc.getCountry() != '\0' &&
      loc.getDisplayCountry(display, part) == icu::UnicodeString(loc.getCountry())) {
    return false;
  }
  return true;
}

// Upper-cases the first letter the way `display`'s language does (so Turkish
// and Azerbaijani get a dotted capital I); the rest is left alone.
icu::UnicodeString CapitaliseFirst(icu::UnicodeString name, const icu::Locale& display) {
  return name.toTitle(nullptr, display, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE);
}

// The tag's name in its own language; else in its base language (for a
// script or region the own locale lacks); else in English, reported on stderr.
std::optional<std::string> DisplayName(std::string_view tag) {
  if (auto it = kOverrides.find(tag); it != kOverrides.end()) return std::string(it->second);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || loc.isBogus()) return std::nullopt;
  for (const icu::Locale& display : {loc, icu::Locale(loc.getLanguage())}) {
    if (FullyNamed(loc, display)) {
      icu::UnicodeString name;
      return ToUtf8(CapitaliseFirst(loc.getDisplayName(display, name), display));
    }
  }
  if (FullyNamed(loc, icu::Locale::getEnglish())) {
    icu::UnicodeString name;
    std::string english = ToUtf8(loc.getDisplayName(icu::Locale::getEnglish(), name));
    std::fprintf(stderr, "%.*s: no own-language name, using English \"%s\"\n",
                 static_cast<int>(tag.size()), tag.data(), english.c_str());
    return english;
  }
  return std::nullopt;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  // Without this, locales that ICU lacks would borrow the machine's language.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "cannot set the root locale: %s\n", u_errorName(status));
    return 1;
  }

  std::string out = "[\n";
  bool ok = true;
  for (size_t i = 0; i < kTags.size(); ++i) {
    std::optional<std::string> name = DisplayName(kTags[i]);
    if (!name) {
      std::fprintf(stderr, "%.*s: no name; add one to kOverrides\n",
                   static_cast<int>(kTags[i].size()), kTags[i].data());
      ok = false;
      continue;
    }
    out += "  {\"tag\": " + JsonString(kTags[i]) + ", \"name\": " + JsonString(*name) + "}";
    out += i + 1 < kTags.size() ? ",\n" : "\n";
  }
  out += "]\n";
  if (!ok) return 1;
  std::fputs(out.c_str(), stdout);
  return 0;
}
