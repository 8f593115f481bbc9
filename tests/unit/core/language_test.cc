#include "core/language.h"

#include <gtest/gtest.h>

namespace corvida::language {
namespace {

// The table order is part of the contract: audio tracks and subtitles are
// sorted by row number.
constexpr std::string_view kTags =
    "en, en-us, en-gb, en-ca, en-au, en-in, en-ie, zh, zh-hans, zh-hant, zh-cn, zh-tw, zh-hk, "
    "zh-sg, yue, yue-hk, nan, nan-tw, hak, hak-tw, es, es-mx, es-es, es-us, es-419, lad, hi, "
    "hi-latn, ur, ar, pt, pt-br, pt-pt, bn, bn-in, ru, ru-latn, fr, fr-fr, fr-ca, fr-be, fr-ch, "
    "id, ms, ms-sg, de, de-de, de-at, de-ch, ja, tr, te, ta, vi, mr, ko, it, th, jv, pa, pl, pcm, "
    "sw, ha, ps, af, ak, am, as, az, ba, be, bg, bi, bm, bo, br, brx, bs, ca, co, cr, cs, cy, da, "
    "doi, ee, el, eo, et, eu, fa, fa-af, fa-ir, ff, fi, fil, fj, fo, fy, ga, gd, gl, gn, gu, guz, "
    "ho, hr, hsb, ht, hu, ia, ie, ig, ik, is, iu, iw, ka, kam, ki, kk, kl, kln, km, kn, kok, ks, "
    "ku, ky, la, lb, lg, ln, lo, lt, lu, luo, lus, lv, luy, mai, mas, mer, mg, mi, mk, ml, mn, "
    "mn-mong, mni, mo, mt, my, mxp, na, nd, ne, nl, nl-be, nl-nl, no, nr, nso, nv, oc, om, or, "
    "pap, qu, rm, rn, ro, rw, sa, sat, sc, scn, sd, sg, sh, si, sk, sl, sm, sn, so, sr, sr-cyrl, "
    "sr-latn, ss, st, su, sv, tg, ti, tk, tl, tlh, tn, to, tok, tpi, ts, tt, tw, ug, uk, uz, ve, "
    "vo, vro, wal, wo, xh, yi, yo, zu, aa, ab, akk, arc, ase, ay, bgc, bh, chr, cho, cop, dsb, "
    "dz, haw, hy, sdp, sq";

std::vector<std::string> ExpectedTags() {
  std::vector<std::string> tags;
  for (size_t start = 0;;) {
    const size_t comma = kTags.find(", ", start);
    tags.emplace_back(kTags.substr(start, comma - start));
    if (comma == std::string_view::npos) return tags;
    start = comma + 2;
  }
}

TEST(LanguageTest, TableHoldsEveryTagInOrder) {
  std::vector<std::string> tags;
  for (const LanguageName& row : LanguageNames()) tags.push_back(row.Tag);
  const std::vector<std::string> want = ExpectedTags();
  ASSERT_EQ(want.size(), 235u);
  EXPECT_EQ(tags, want);
}

TEST(LanguageTest, EveryRowHasARealName) {
  for (const LanguageName& row : LanguageNames()) {
    EXPECT_FALSE(row.Name.empty()) << row.Tag;
    // A name equal to the tag, or starting with it, is a locale-data gap.
    EXPECT_FALSE(row.Name.starts_with(row.Tag + " ") || row.Name == row.Tag) << row.Tag;
  }
}

TEST(LanguageTest, LanguageNameOf) {
  struct Case {
    const char* tag;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"en-us", "English (United States)"},
      {"EN-US", "English (United States)"},
      {"zh-hans", "中文（简体）"},
      {"zh-Hans", "中文（简体）"},
      {"de", "Deutsch"},
      {"tlh", "tlhIngan Hol"},
      {"en_us", std::nullopt},
      {"xx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageNameOf(c.tag), c.want) << c.tag;
}

TEST(LanguageTest, LanguageIndexOf) {
  EXPECT_EQ(LanguageIndexOf("en"), 0u);
  EXPECT_EQ(LanguageIndexOf("ZH-HANS"), 8u);
  EXPECT_EQ(LanguageIndexOf("sq"), 234u);
  EXPECT_EQ(LanguageIndexOf("xx"), std::nullopt);
}

}  // namespace
}  // namespace corvida::language
