// Interface texts. The language follows the preferences: a tag beginning
// with "zh" shows Chinese, anything else English.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export type Lang = 'en' | 'zh';

const en = {
  'app.name': 'Corvida',
  'nav.label': 'Main',
  'nav.settings': 'Settings',

  'conn.lost': 'The connection to Corvida was lost. Reconnecting…',
  'conn.shutdown': 'Corvida has quit. You can close this page.',
  'access.title': 'This page cannot reach Corvida',
  'access.body': 'Open it from the Corvida window, or use the address Corvida printed when it started.',

  'settings.title': 'Settings',
  'settings.subtitle': 'Choose where downloads go, how many run at once and how Corvida connects to the internet.',
  'settings.loading': 'Loading settings…',
  'settings.loadFailed': 'The settings could not be loaded: {message}',
  'settings.retry': 'Try again',
  'settings.changedElsewhere': 'These settings were changed elsewhere.',
  'settings.loadNew': 'Load them',

  'section.downloads': 'Downloads',
  'section.interface': 'Interface',
  'section.network': 'Network',

  'field.downloadDir': 'Download folder',
  'field.downloadDir.hint': 'New downloads are saved in this folder.',
  'field.choose': 'Choose…',
  'dialog.pickDirectory': 'Choose the download folder',
  'field.filenameMaxLength': 'Longest file name',
  'field.filenameMaxLength.hint': 'Longer names are shortened. From {min} to {max} characters.',
  'field.parallel': 'Downloads at the same time',
  'field.parallel.hint': 'From {min} to {max}.',
  'field.language': 'Language',
  'lang.system': 'Same as the system ({name})',
  'lang.en': 'English',
  'lang.zh': '中文',
  'field.rule': 'Connection',
  'rule.system': 'Use the system proxy settings',
  'rule.direct': 'Connect directly, without a proxy',
  'rule.http': 'HTTP proxy',
  'rule.socks5': 'SOCKS5 proxy',
  'field.proxy': 'Proxy server',
  'field.host': 'Host',
  'field.port': 'Port',
  'field.username': 'User name',
  'field.password': 'Password',
  'field.optional': 'optional',

  'action.save': 'Save',
  'action.saving': 'Saving…',
  'action.discard': 'Discard changes',
  'status.saved': 'Settings saved.',
  'status.unsaved': 'You have unsaved changes.',

  'error.required': 'Enter a folder.',
  'error.absolute': 'Enter a full path, such as {example}.',
  'error.intRange': 'Enter a whole number from {min} to {max}.',
  'error.host': 'Enter the proxy host name or address.',
  'error.hostForm': 'Enter only the host, without spaces, "/" or a scheme such as http://.',
  'error.port': 'Enter a port from 1 to 65535.',
  'error.form': 'Some fields need attention.',
  'error.save': 'The settings were not saved: {message}',
  'error.pick': 'The folder picker could not be opened: {message}',
  'error.network': 'Corvida is not reachable.',
  'error.unauthorized': 'Corvida refused this page.',
  'code.fileWriteFileError': 'the settings file could not be written',
  'code.jsonParseError': 'the settings could not be encoded',
  'code.invalidParameterError': 'a value is not valid',

  'announcement.label': 'Announcement',
  'announcement.markRead': 'Mark as read',

  'openUrl.received': 'Link received: {url}',
  'openUrl.dismiss': 'Dismiss',

  'close.title': 'Quit Corvida?',
  'close.body': 'Downloads in progress will stop.',
  'close.unsaved': 'Your unsaved settings will be lost.',
  'close.quit': 'Quit',
  'close.quitting': 'Quitting…',
  'close.cancel': 'Cancel',
  'close.failed': 'Corvida could not quit: {message}',
};

export type TextKey = keyof typeof en;

const zh: Record<TextKey, string> = {
  'app.name': 'Corvida',
  'nav.label': '主菜单',
  'nav.settings': '设置',

  'conn.lost': '与 Corvida 的连接已断开，正在重新连接…',
  'conn.shutdown': 'Corvida 已退出，可以关闭此页面。',
  'access.title': '此页面无法连接 Corvida',
  'access.body': '请从 Corvida 窗口打开，或使用 Corvida 启动时显示的地址。',

  'settings.title': '设置',
  'settings.subtitle': '设置下载位置、同时下载数以及 Corvida 的联网方式。',
  'settings.loading': '正在加载设置…',
  'settings.loadFailed': '无法加载设置：{message}',
  'settings.retry': '重试',
  'settings.changedElsewhere': '这些设置已在别处被修改。',
  'settings.loadNew': '载入新设置',

  'section.downloads': '下载',
  'section.interface': '界面',
  'section.network': '网络',

  'field.downloadDir': '下载文件夹',
  'field.downloadDir.hint': '新的下载将保存在此文件夹中。',
  'field.choose': '选择…',
  'dialog.pickDirectory': '选择下载文件夹',
  'field.filenameMaxLength': '文件名最大长度',
  'field.filenameMaxLength.hint': '过长的文件名会被截短。范围 {min} 到 {max} 个字符。',
  'field.parallel': '同时下载数',
  'field.parallel.hint': '范围 {min} 到 {max}。',
  'field.language': '语言',
  'lang.system': '跟随系统（{name}）',
  'lang.en': 'English',
  'lang.zh': '中文',
  'field.rule': '连接方式',
  'rule.system': '使用系统代理设置',
  'rule.direct': '直接连接，不使用代理',
  'rule.http': 'HTTP 代理',
  'rule.socks5': 'SOCKS5 代理',
  'field.proxy': '代理服务器',
  'field.host': '主机',
  'field.port': '端口',
  'field.username': '用户名',
  'field.password': '密码',
  'field.optional': '可选',

  'action.save': '保存',
  'action.saving': '正在保存…',
  'action.discard': '放弃更改',
  'status.saved': '设置已保存。',
  'status.unsaved': '有尚未保存的更改。',

  'error.required': '请输入文件夹。',
  'error.absolute': '请输入完整路径，例如 {example}。',
  'error.intRange': '请输入 {min} 到 {max} 之间的整数。',
  'error.host': '请输入代理主机名或地址。',
  'error.hostForm': '只需填写主机，不要包含空格、“/”或 http:// 之类的前缀。',
  'error.port': '请输入 1 到 65535 之间的端口。',
  'error.form': '有些字段需要修改。',
  'error.save': '设置未保存：{message}',
  'error.pick': '无法打开文件夹选择窗口：{message}',
  'error.network': '无法连接 Corvida。',
  'error.unauthorized': 'Corvida 拒绝了此页面的请求。',
  'code.fileWriteFileError': '无法写入设置文件',
  'code.jsonParseError': '无法编码设置',
  'code.invalidParameterError': '有数值无效',

  'announcement.label': '公告',
  'announcement.markRead': '标为已读',

  'openUrl.received': '收到链接：{url}',
  'openUrl.dismiss': '关闭',

  'close.title': '退出 Corvida？',
  'close.body': '进行中的下载将会停止。',
  'close.unsaved': '尚未保存的设置将会丢失。',
  'close.quit': '退出',
  'close.quitting': '正在退出…',
  'close.cancel': '取消',
  'close.failed': 'Corvida 无法退出：{message}',
};

const tables: Record<Lang, Record<TextKey, string>> = { en, zh };

export type Params = Record<string, string | number>;
export type Translate = (key: TextKey, params?: Params) => string;

/** The interface language for a language tag ("zh-CN" → zh, anything else → en). */
export function langOf(tag: string | null | undefined): Lang {
  return tag && tag.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** The value of the HTML lang attribute for a language. */
export function htmlLang(lang: Lang): string {
  return lang === 'zh' ? 'zh-CN' : 'en';
}

export function translator(lang: Lang): Translate {
  const table = tables[lang];
  return (key, params) => {
    const text = table[key] ?? en[key] ?? key;
    if (!params) return text;
    return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
  };
}

/** The text of a per-language map for a language: exact code, then region variants, then English, then any. */
export function pickLocalized(texts: Record<string, string> | null | undefined, lang: Lang): string {
  if (!texts) return '';
  const entries = Object.entries(texts).filter(([, v]) => typeof v === 'string' && v.trim() !== '');
  const find = (l: Lang) => entries.find(([k]) => k.toLowerCase() === l) ?? entries.find(([k]) => k.toLowerCase().startsWith(`${l}-`) || k.toLowerCase().startsWith(`${l}_`));
  const hit = find(lang) ?? find('en') ?? entries[0];
  return hit ? hit[1] : '';
}

export const I18n = createContext<{ lang: Lang; t: Translate }>({ lang: 'en', t: translator('en') });

export function useI18n() {
  return useContext(I18n);
}
