#include "extract/sites.h"

#include <initializer_list>
#include <string>
#include <unordered_map>

#include "core/stringx.h"
#include "core/urlx.h"

namespace corvida::extract {
namespace {

struct Row {
  const char* id;
  bool overseas;
  std::initializer_list<const char*> keys;
};

// Single-label keys match the second-to-last label of a host ("youtube" for
// www.youtube.com); keys with dots match its last two or three labels.
const std::initializer_list<Row> kRows = {
    {"douyin", false, {"douyin", "iesdouyin", "amemv", "douyinshortvideo", "dyshortvideo"}},
    {"tiktok", true, {"tiktokv", "tiktokcdn", "tiktok", "musical", "musemuse", "muscdn", "vigovideo"}},
    {"qishui", false, {"qishui.douyin.com", "music.douyin.com"}},
    {"huoshan", false, {"huoshan", "huoshanzhibo", "hotsoonzb", "smzhuhe", "woaidazhe", "cfzgjr", "hxgjyy"}},
    {"instagram", true, {"instagram"}},
    {"threads", true, {"threads"}},
    {"facebook", true, {"facebook", "fb"}},
    {"youtube", true, {"youtube", "youtu"}},
    {"vimeo", true, {"vimeo"}},
    {"vk", true, {"vk", "vkvideo.ru"}},
    {"ok.ru", true, {"ok.ru"}},
    {"dailymotion", true, {"dailymotion", "dai.ly"}},
    {"twitter", true, {"twitter", "x"}},
    {"sora", true, {"sora.com", "sora.chatgpt.com"}},
    {"haokan", false,
     {"hao222", "haokan.baidu.com", "haokan.hao123.com", "mbd.baidu.com", "sv.baidu.com", "quanmin.baidu.com",
      "vd3.bdstatic.com", "mbd.hao123.com", "v.baidu.com"}},
    {"quduopai", false, {"3qtt", "quduopai"}},
    {"kuaishou", false, {"gifshow", "kuaishou", "kuaishouapp", "yxixy", "chenzhongtech", "kw"}},
    {"kwai", true, {"kwai", "kwai-video"}},
    {"weibo", false, {"miaopai", "xiaokaxiu", "yixia", "weibo", "weico", "t.cn"}},
    {"toutiao", false,
     {"toutiao", "365yg", "ixigua", "xiguaapp", "xiguavideo", "xiguashipin", "pstatp", "zijiecdn", "zijieimg",
      "toutiaocdn", "toutiaoimg", "toutiao12", "toutiao11", "neihanshequ", "wkbrowser"}},
    {"pipixia", false, {"hulushequ", "pipix"}},
    {"momo", false, {"immomo", "momocdn"}},
    {"dianping", false, {"dianping", "dpurl"}},
    {"xiaohongshu", false, {"xiaohongshu", "xhsurl", "xhslink", "xhscdn", "xhs"}},
    {"bilibili", false, {"bilibili", "b23", "bili2233"}},
    {"acfun", false, {"acfun"}},
    {"yjjx", false,
     {"shua8cn", "shuabaoba", "tb", "tmall", "taobao", "1688", "alibaba", "qiushibaike", "eyepetizer", "xunlei",
      "dewu", "poizon", "goofish.com"}},
    {"meipai", false, {"meipai", "meipai.cn"}},
    {"meitu", false, {"meitu"}},
    {"yunyinyue", false, {"music.163.com"}},
    {"xiaoying", false, {"xiaoying", "vivavideo"}},
    {"inke", false, {"inke"}},
    {"weishi", false, {"weishi.qq.com", "h5.weishi.qq.com"}},
    {"kg", false, {"kg.qq.com", "kg1.qq.com", "kg2.qq.com", "kg3.qq.com", "kg4.qq.com"}},
    {"wxmp", false, {"mp.weixin.qq.com"}},
    {"tencent", false, {"v.qq.com"}},
    {"suno", true, {"suno"}},
    {"iqiyi", false, {"iqiyi"}},
    {"sohu", false, {"sohu"}},
    {"ulikecam", false, {"ulikecam"}},
    {"uc", false, {"uc"}},
    {"zuiyou", false, {"izuiyou", "xiaochuankeji"}},
    {"pearvideo", false, {"pearvideo"}},
    {"tumblr", true, {"tumblr", "luisonte"}},
    {"pornhub", true, {"pornhubpremium", "pornhub"}},
    {"xvideos", true, {"xvideos"}},
    {"reddit", true, {"redd", "reddit"}},
    {"pipigx", false, {"ippzone", "pipigx"}},
    {"yinyuetai", false, {"yinyuetai"}},
    {"likee", true, {"likee"}},
    {"pinterest", true, {"pinterest", "pin"}},
    {"cctv", false, {"cctv", "cntv"}},
    {"yt_dlp_domestic", false, {"ncpa-classic", "56", "mgtv"}},
    {"yt_dlp_overseas", true,
     {"amazon", "amzn", "youporn", "sxyprn", "xxxymovies", "xnxx", "xhamster", "xhamster2", "beeg", "redtube",
      "vimeopro", "vine", "naver", "imdb", "yahoo", "businessinsider", "cnn", "vlive", "viki", "afreecatv", "twitch",
      "snapchat", "avgle", "manporn", "archive.org", "bbc.co.uk"}},
};

const std::unordered_map<std::string, Site>& Table() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, Site>();
    for (const Row& r : kRows) {
      for (const char* key : r.keys) m->emplace(key, Site{r.id, r.overseas});
    }
    return m;
  }();
  return *table;
}

}  // namespace

std::optional<Site> GetByURL(std::string_view url) {
  auto parts = urlx::ParseDomainParts(url);
  if (!parts) return std::nullopt;
  const auto& table = Table();
  for (const std::string* key : {&parts->Subdomain, &parts->RootDomain, &parts->SLD}) {
    if (auto it = table.find(stringx::AsciiLower(*key)); it != table.end()) return it->second;
  }
  return std::nullopt;
}

int IsOversea(std::string_view url) {
  auto site = GetByURL(url);
  return site && site->Overseas ? 1 : 0;
}

bool IsSite(std::string_view url, std::string_view site_id) {
  auto site = GetByURL(url);
  return site && site->ID == site_id;
}

}  // namespace corvida::extract
