// Interface texts in the page's eleven languages. English and Simplified
// Chinese live here and in each area's texts.ts; every other language is one
// file under locales/. The language follows the preference, else the
// system's, else English (see langOf).

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { normalizeTag } from './logic/languages';
import { en as historyEn, zh as historyZh } from './tasks/texts';
import { en as browsersEn, zh as browsersZh } from './browsers/texts';
import { en as editorEn, zh as editorZh } from './editor/texts';
import { en as updateEn, zh as updateZh } from './update/texts';
import { en as transcribeEn, zh as transcribeZh } from './transcribe/texts';
import { en as privacyEn, zh as privacyZh } from './privacy/texts';
import zhTW from './locales/zh-TW';
import ja from './locales/ja';
import ko from './locales/ko';
import es from './locales/es';
import ptBR from './locales/pt-BR';
import fr from './locales/fr';
import de from './locales/de';
import ru from './locales/ru';
import ar from './locales/ar';

/** The page's languages, in menu order, with their names in themselves. */
export const LANGUAGES = [
  { code: 'en', name: 'English', html: 'en' },
  { code: 'zh', name: '简体中文', html: 'zh-CN' },
  { code: 'zh-TW', name: '繁體中文', html: 'zh-TW' },
  { code: 'ja', name: '日本語', html: 'ja' },
  { code: 'ko', name: '한국어', html: 'ko' },
  { code: 'es', name: 'Español', html: 'es' },
  { code: 'pt-BR', name: 'Português (Brasil)', html: 'pt-BR' },
  { code: 'fr', name: 'Français', html: 'fr' },
  { code: 'de', name: 'Deutsch', html: 'de' },
  { code: 'ru', name: 'Русский', html: 'ru' },
  { code: 'ar', name: 'العربية', html: 'ar' },
] as const;

export type Lang = (typeof LANGUAGES)[number]['code'];

const en = {
  ...historyEn,
  ...browsersEn,
  ...updateEn,
  ...transcribeEn,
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
  'field.speedLimit': 'Download speed limit',
  'field.speedLimit.hint': 'Shared by all downloads. 1 KB = 1024 bytes.',
  'field.speedLimit.unit': 'Speed limit unit',
  'speed.off': 'Off',
  'speed.KB': 'KB/s',
  'speed.MB': 'MB/s',
  'field.connections': 'Connections per download',
  'field.connections.hint': 'From {min} to {max}. The default is 16.',
  'error.speed': 'Enter a speed from 1 KB/s to 1024 MB/s (at most two decimals).',
  'proxy.system.loading': 'Reading the system proxy settings…',
  'proxy.system.none': 'No system proxy is set: connections are direct.',
  'proxy.system.environment': 'From the environment variables: {proxy}',
  'proxy.system.gnome': 'From the GNOME settings: {proxy}',
  'proxy.system.pac': 'From the GNOME settings: automatic configuration script {pac}',
  'proxy.system.noProxy': 'Not used for: {hosts}',
  'proxy.system.error': 'The system proxy settings could not be read: {message}',
  'field.language': 'Language',
  'field.notifyWhenDone': 'Notify me when a download finishes or fails while Corvida is in the background',
  'notify.completed': 'Download finished',
  'notify.failed': 'Download failed',
  'lang.system': 'Same as the system ({name})',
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
  'error.save': 'The settings were not saved. {message}',
  'error.pick': 'The folder picker could not be opened: {message}',
  'error.network': 'Corvida is not reachable.',
  'error.unauthorized': 'Corvida refused this page.',

  'announcement.label': 'Announcement',
  'announcement.markRead': 'Mark as read',


  'close.title': 'Quit Corvida?',
  'close.body': 'Downloads in progress will stop.',
  'close.unsaved': 'Your unsaved settings will be lost.',
  'close.quit': 'Quit',
  'close.quitting': 'Quitting…',
  'close.cancel': 'Cancel',
  'close.failed': 'Corvida could not quit: {message}',

  'nav.home': 'Download',
  'nav.tasks': 'Tasks',
  'nav.tools': 'Tools',
  'tools.title': 'Tools',
  'tools.subtitle': 'Put streams of several files into one, or make copies whose MD5 differs from the original.',
  'tools.merge': 'Merge',
  'tools.md5': 'MD5 copies',
  'merge.empty': 'Add the files whose video, audio or subtitle streams you want to put together.',
  'merge.noStreams': 'Corvida found no streams in this file.',
  'merge.files': 'Files to merge',
  'merge.type.video': 'Video',
  'merge.type.audio': 'Audio',
  'merge.type.subtitle': 'Subtitles',
  'merge.type.other': 'Other',
  'merge.name': 'Name of the new file',
  'merge.pathLabel': 'Add a file to merge by its path',
  'merge.start': 'Merge',
  'merge.result': 'Merge',
  'merge.running': 'Merging…',
  'md5.subtitle': 'Each file is copied next to itself as "[MD5]" + its name, with one random byte added, so the copy has a different MD5.',
  'md5.files': 'Copies',
  'md5.running': 'Copying',
  'md5.completed': 'Done',
  'md5.failed': 'Failed',
  'md5.old': 'Old MD5',
  'md5.new': 'New MD5',
  'md5.openFolder': 'Open folder',
  'md5.pathLabel': 'Add a file to copy by its path',
  'export.button': 'Export to spreadsheet',
  'export.dialog': 'Choose where to save the spreadsheet',
  'export.saved': 'Saved as {name}',
  'export.failed': 'The spreadsheet could not be saved: {message}',
  'export.openFolder': 'Open folder',
  'export.col.index': 'No.',
  'export.col.copywriting': 'Caption',
  'export.col.postURL': 'Post link',
  'export.col.fileType': 'File type',
  'export.col.fileURL': 'File link',
  'nav.convert': 'Convert',
  'nav.activeCount': '{n} running',

  'home.title': 'Download',
  'home.subtitle': 'Paste a link to a video, a song or a picture. Several links at once work too.',
  'home.linkLabel': 'Links to download',
  'home.placeholder': 'https://',
  'home.find': 'Find media',
  'home.finding': 'Looking…',
  'home.paste': 'Paste',
  'home.noLinks': 'No web link found. Links start with http:// or https://.',
  'home.emptyTitle': 'Nothing here yet',
  'home.emptyBody': 'Copy a link from your browser and paste it above. Corvida shows what the page holds and lets you choose what to keep.',
  'home.clear': 'Clear finished',
  'home.received': 'Opened from outside Corvida.',

  'card.extracting': 'Looking at the page…',
  'card.failed': 'This page could not be read',
  'card.cancelled': 'Stopped before the page was read.',
  'card.remove': 'Remove',
  'card.retry': 'Try again',
  'card.stop': 'Stop',
  'card.by': 'by {name}',
  'card.live': 'LIVE',
  'card.download': 'Download',
  'card.downloadN': 'Download {n} files',
  'card.nothingChosen': 'Choose at least one item to download.',
  'card.started': '{n} added to Tasks.',
  'card.showTasks': 'Show tasks',
  'card.default': 'Recommended',
  'card.noOptions': 'This page has nothing Corvida can download.',
  'card.untitled': 'Untitled post',
  'card.whole': 'Original file',
  'card.submitFailed': 'The download could not be started: {message}',
  'card.original': 'Original track',
  'card.liveHint': 'Recording runs until you stop it in Tasks.',

  'kind.video': 'Video',
  'kind.audio': 'Audio',
  'kind.image': 'Images',
  'kind.file': 'Files',
  'kind.subtitle': 'Subtitles',

  'word.video': 'video',
  'word.audio': 'audio',
  'word.image': 'image',
  'word.file': 'file',
  'word.subtitle': 'subtitle',

  'cookie.title': 'This site wants you to be signed in',
  'cookie.body': 'Sign in to {site} in your browser, export its cookies (for example with a cookie export extension) and paste the text here. Corvida keeps them for this site only.',
  'cookie.label': 'Cookies for {site}',
  'cookie.submit': 'Use cookies and try again',
  'cookie.cancel': 'Not now',
  'cookie.empty': 'Paste the cookie text first.',
  'cookie.ask': 'Add cookies',

  'tasks.title': 'Tasks',
  'tasks.subtitle': 'Downloads started here, by the command-line client or by the browser extension.',
  'tasks.emptyTitle': 'No downloads yet',
  'tasks.emptyBody': 'Downloads you start appear here with their progress.',
  'tasks.goHome': 'Find something to download',
  'tasks.clearFinished': 'Clear finished',
  'tasks.summary': '{active} running · {waiting} waiting · {done} finished',

  'status.pending': 'Waiting',
  'status.preparing': 'Preparing',
  'status.waitingDownload': 'Waiting to download',
  'status.downloading': 'Downloading',
  'status.waitingConvert': 'Waiting to convert',
  'status.converting': 'Converting',
  'status.moving': 'Saving',
  'status.completed': 'Completed',
  'status.failed': 'Failed',
  'status.cancelled': 'Cancelled',
  'status.recording': 'Recording',
  'status.stopping': 'Finishing the recording…',

  'task.stop': 'Stop recording',
  'task.cancel': 'Cancel',
  'task.retry': 'Retry',
  'task.showFile': 'Show file',
  'task.openFolder': 'Open folder',
  'task.remove': 'Remove',
  'task.left': '{time} left',
  'task.of': '{done} of {total}',
  'task.received': '{size} received',
  'task.recorded': '{time} recorded',
  'task.fromCli': 'Command line',
  'task.fromBrowser': 'Browser',
  'task.untitled': 'Download {id}',
  'task.savedAs': 'Saved as {name}',
  'task.actionFailed': 'That did not work: {message}',

  'convert.title': 'Convert',
  'convert.subtitle': 'Change the format of videos, songs and pictures on this computer. Each result is saved next to its original.',
  'convert.add': 'Add files…',
  'convert.pathLabel': 'Add by path',
  'convert.addPath': 'Add',
  'convert.drop': 'Drop files here',
  'convert.target': 'Convert to',
  'convert.chooseTarget': 'Choose a format',
  'convert.start': 'Convert',
  'convert.startN': 'Convert {n} files',
  'convert.emptyTitle': 'No files yet',
  'convert.emptyBody': 'Add files with the button, drop them on this page, or type the path of a file.',
  'convert.pathInvalid': 'Enter the full path of a file, such as {example}.',
  'convert.notFound': 'There is no file at {path}.',
  'convert.unknownType': 'Not a video, audio or picture file Corvida knows.',
  'convert.already': 'This file is already in the list.',
  'convert.waiting': 'Waiting',
  'convert.ready': 'Ready',
  'convert.converting': 'Converting',
  'convert.completed': 'Done',
  'convert.failed': 'Failed',
  'convert.cancelled': 'Cancelled',
  'convert.cancel': 'Cancel',
  'convert.remove': 'Remove',
  'convert.show': 'Show file',
  'convert.clear': 'Clear finished',
  'convert.speed': '{factor} real time',
  'convert.noCommon': 'These files have no format in common. Convert them separately.',
  'dialog.pickFiles': 'Choose files to convert',

  'section.quality': 'Quality and sound',
  'section.naming': 'Files and folders',
  'field.resolution': 'Preferred video quality',
  'field.resolution.hint': 'When a video offers several qualities, this one is chosen; otherwise the nearest one.',
  'field.audioTrack': 'Audio track',
  'field.audioTrack.hint': 'For videos that come with several dubbed tracks.',
  'audio.original': 'The original track of the video',
  'field.authorDir': 'Put downloads of each author into a folder of their own',
  'field.titleDir': 'Put each post into a folder named after its title',
  'field.textFile': 'Also save the post text as text.txt in that folder',
  'field.serial': 'Number files downloaded from a list',
  'test.button': 'Test connection',
  'test.testing': 'Testing…',
  'test.address': 'Test address',
  'test.hint': 'Tests the connection settings above, saved or not.',
  'test.ok': 'Reached in {ms} ms',
  'test.fail': 'Not reachable',
  'test.invalid': 'Enter a web address that starts with http:// or https://.',
  'test.failed': 'The test could not run: {message}',

  'error.unknown': 'Something went wrong: {message}',
  'code.invalidParameterError': 'A value sent to Corvida is not valid.',
  'code.jsonParseError': 'Corvida received data it could not read.',
  'code.networkError': 'The network connection failed. Check your internet connection or proxy.',
  'code.requestTimeoutError': 'The server took too long to answer. Try again later.',
  'code.connectTimeoutError': 'The connection to the site timed out. Check your internet connection or proxy.',
  'code.sslHandshakeError': 'A secure connection to the site could not be set up.',
  'code.proxyError': 'The proxy server refused or dropped the connection. Check the proxy settings.',
  'code.proxyTimeoutError': 'The proxy server on this computer did not answer in time. Is it running?',
  'code.serverError': 'The media server answered with an error.',
  'code.deadHostError': 'This site keeps failing, so Corvida pauses trying it for a while.',
  'code.extractError': 'Corvida could not read the media on this page.',
  'code.noMediaFound': 'No video, audio or picture was found on this page.',
  'code.downloadError': 'The download failed.',
  'code.downloadCanceledError': 'The download was cancelled.',
  'code.downloadDirNotSetError': 'No download folder is set. Choose one in Settings.',
  'code.downloadDirNotExistError': 'The download folder does not exist. Choose another in Settings.',
  'code.diskFullError': 'The disk is full. Free some space and try again.',
  'code.diskPermissionError': 'Corvida may not write to this folder. Choose another download folder.',
  'code.drmProtectedError': 'This stream is encrypted (DRM) and cannot be downloaded',
  'code.fileNotFoundError': 'The file was not found. It may have been moved or deleted.',
  'code.fileReadFileError': 'The file could not be read.',
  'code.fileWriteFileError': 'A file could not be written.',
  'code.moveFileError': 'The finished file could not be moved into place.',
  'code.openFileLocationError': 'The file manager could not be opened.',
  'code.corruptedFileError': 'A downloaded component was damaged. Try again.',
  'code.installComponentError': 'A component could not be installed.',
  'code.convertError': 'The conversion failed.',
  'code.convertCancelError': 'The conversion was cancelled.',
  'code.unsupportedConvertType': 'This format cannot be produced from this file.',
  'code.noAudioError': 'The file has no sound.',
  'code.getMediaInfoError': 'The file could not be examined. It may not be a media file.',
  'code.mergeError': 'The files could not be merged.',
  'code.mergeCancelError': 'The merge was cancelled.',
  'code.videoEditError': 'The video could not be edited.',
  'code.videoEditCancelError': 'The video edit was cancelled.',
  'code.videoEditTrimTimeError': 'The chosen times leave nothing of the video.',
  'code.videoEditPreviewError': 'The colour preview could not be made.',
  'code.alterMD5Error': 'The copy with a new checksum could not be made.',
  'code.getMD5Error': 'The checksum of the file could not be computed.',
  'code.uploadFileError': 'The upload failed.',
  'code.audioFileTooLarge': 'The audio file is larger than 2 GB.',
  'code.exportError': 'The spreadsheet could not be saved.',
  'code.extensionsInstalledError': 'The browser extension could not be registered.',
  'code.extensionsRedirectError': 'The browser could not be found.',
  'code.extensionsBrowserOpenError': 'Close the browser first, then install the extension.',
  'code.unsupportedLink': 'This link is not supported.',
  'code.writeFileError': 'The output file could not be written.',
  'code.noVideoError': 'No video was found.',
  'code.convertFormatNotFoundError': 'This target format is not known.',
  'server.forbidden': 'The server refused access (403).',
  'server.notFound': 'The page was not found (404).',
  'server.failed': 'The server failed ({code}).',
  'server.other': 'The server answered with an error ({code}).',
  'error.connectionRefused': 'Cannot connect to {target}.',
  'error.hostNotFound': 'Host not found: {host}.',
  'code.connectionRefusedError': 'The server refused the connection.',
  'code.hostNotFoundError': 'The server\'s host name was not found.',
  'code.duplicateDownloadError': 'This was already downloaded.',
  'dup.ask': 'Already downloaded to {path}. Download again?',
  'dup.yes': 'Download again',
  'confirm.no': 'No',
  'card.none': 'None',
  'field.extractLocalOnly': 'Extract on this computer only',
  'field.extractLocalOnly.hint': 'Links are never sent to the extraction service. Some sites may then not be read.',
  'notice.extract': 'To find the media, links you paste may be sent to Corvida\'s extraction service.',
  'notice.close': 'Close',
  'notice.label': 'About links',
  'audio.common': 'Common choices',
  'audio.all': 'All languages',
  'error.notFolder': '{path} is a file, not a folder.',
  'error.notWritable': 'Corvida cannot save files in {path}. Choose a folder you may write to.',
  'error.dirUnusable': '{path} cannot be used as the download folder.',
  'dir.create': 'The folder {path} does not exist. Create it?',
  'dir.createYes': 'Create folder',
  'error.createDir': 'The folder could not be created: {message}',
  'test.proxyFail': 'The proxy server {proxy} could not be reached. Check its address and whether it is running.',
  'test.siteFailProxy': 'The proxy answered, but the site could not be reached through it.',
  'test.siteFail': 'The site could not be reached.',
  'code.noDesktopError': 'Not available without a desktop window.',
  'desktop.none': 'Not available without a desktop window: type the path instead.',
  'convert.unsupported': 'Cannot convert',

  'section.tools': 'Tools',
  'tools.hint': 'Corvida runs these programs to read pages and to convert media, and keeps them up to date.',
  'tools.check': 'Check for updates',
  'tools.checking': 'Checking…',
  'tools.version': 'Version {version}',
  'tools.source.corvida': 'Installed by Corvida',
  'tools.source.system': 'From the system',
  'tools.source.missing': 'Not installed',
  'tools.loadFailed': 'The tools could not be listed: {message}',
  'tools.updating': 'Updating tools in the background…',
  'tools.failed': 'The tools could not be updated: {message}',
  'tools.success': 'Tools are up to date.',
  'tools.download.title': 'Getting the tools Corvida needs',
  'tools.download.body': 'Corvida is downloading the programs it needs to work. This takes a moment.',
  'tools.install.title': 'Installing tools',
  'tools.install.body': 'The tools were downloaded and are being installed.',
  'tools.contact.title': 'The tools could not be installed',
  'tools.contact.body': 'Corvida cannot work without them. Check your connection and try again; if it keeps failing, contact support.',
  'tools.retry': 'Try again',
  ...editorEn,
  ...privacyEn,
};

export type TextKey = keyof typeof en;
/** A whole language: every key English has. */
export type Texts = Record<TextKey, string>;

const zh: Record<TextKey, string> = {
  ...historyZh,
  ...browsersZh,
  ...updateZh,
  ...transcribeZh,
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
  'field.speedLimit': '下载限速',
  'field.speedLimit.hint': '所有下载共用此上限。1 KB = 1024 字节。',
  'field.speedLimit.unit': '限速单位',
  'speed.off': '不限速',
  'speed.KB': 'KB/s',
  'speed.MB': 'MB/s',
  'field.connections': '每个下载的连接数',
  'field.connections.hint': '{min} 到 {max}，默认 16。',
  'error.speed': '请输入 1 KB/s 到 1024 MB/s 之间的速度（最多两位小数）。',
  'proxy.system.loading': '正在读取系统代理设置…',
  'proxy.system.none': '未设置系统代理：直接连接。',
  'proxy.system.environment': '来自环境变量：{proxy}',
  'proxy.system.gnome': '来自 GNOME 设置：{proxy}',
  'proxy.system.pac': '来自 GNOME 设置：自动配置脚本 {pac}',
  'proxy.system.noProxy': '以下地址不使用代理：{hosts}',
  'proxy.system.error': '无法读取系统代理设置：{message}',
  'field.language': '语言',
  'field.notifyWhenDone': 'Corvida 在后台时，下载完成或失败后通知我',
  'notify.completed': '下载完成',
  'notify.failed': '下载失败',
  'lang.system': '跟随系统（{name}）',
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
  'error.save': '设置未保存。{message}',
  'error.pick': '无法打开文件夹选择窗口：{message}',
  'error.network': '无法连接 Corvida。',
  'error.unauthorized': 'Corvida 拒绝了此页面的请求。',

  'announcement.label': '公告',
  'announcement.markRead': '标为已读',


  'close.title': '退出 Corvida？',
  'close.body': '进行中的下载将会停止。',
  'close.unsaved': '尚未保存的设置将会丢失。',
  'close.quit': '退出',
  'close.quitting': '正在退出…',
  'close.cancel': '取消',
  'close.failed': 'Corvida 无法退出：{message}',

  'nav.home': '下载',
  'nav.tasks': '任务',
  'nav.tools': '工具',
  'tools.title': '工具',
  'tools.subtitle': '把多个文件的音视频流合并为一个文件，或生成 MD5 不同的副本。',
  'tools.merge': '音视频合并',
  'tools.md5': '修改 MD5',
  'merge.empty': '添加要合并视频、音频或字幕流的文件。',
  'merge.noStreams': '没有在此文件中找到媒体流。',
  'merge.files': '要合并的文件',
  'merge.type.video': '视频',
  'merge.type.audio': '音频',
  'merge.type.subtitle': '字幕',
  'merge.type.other': '其他',
  'merge.name': '新文件名',
  'merge.pathLabel': '按路径添加要合并的文件',
  'merge.start': '合并',
  'merge.result': '合并',
  'merge.running': '正在合并…',
  'md5.subtitle': '每个文件会在原位置复制为 "[MD5]" + 文件名，并追加一个随机字节，使副本的 MD5 不同。',
  'md5.files': '副本',
  'md5.running': '正在复制',
  'md5.completed': '完成',
  'md5.failed': '失败',
  'md5.old': '原 MD5',
  'md5.new': '新 MD5',
  'md5.openFolder': '打开文件夹',
  'md5.pathLabel': '按路径添加要复制的文件',
  'export.button': '导出为表格',
  'export.dialog': '选择表格的保存位置',
  'export.saved': '已保存为 {name}',
  'export.failed': '表格保存失败：{message}',
  'export.openFolder': '打开文件夹',
  'export.col.index': '序号',
  'export.col.copywriting': '文案',
  'export.col.postURL': '帖子链接',
  'export.col.fileType': '文件类型',
  'export.col.fileURL': '文件链接',
  'nav.convert': '格式转换',
  'nav.activeCount': '{n} 个进行中',

  'home.title': '下载',
  'home.subtitle': '粘贴视频、音乐或图片的链接，也可以一次粘贴多个链接。',
  'home.linkLabel': '要下载的链接',
  'home.placeholder': 'https://',
  'home.find': '解析链接',
  'home.finding': '正在解析…',
  'home.paste': '粘贴',
  'home.noLinks': '没有找到网址。链接应以 http:// 或 https:// 开头。',
  'home.emptyTitle': '还没有内容',
  'home.emptyBody': '从浏览器复制链接并粘贴到上方。Corvida 会列出页面中的内容，由你选择要保存的部分。',
  'home.clear': '清除已完成',
  'home.received': '从 Corvida 外部打开的链接。',

  'card.extracting': '正在读取页面…',
  'card.failed': '无法读取此页面',
  'card.cancelled': '已在读取完成前停止。',
  'card.remove': '移除',
  'card.retry': '重试',
  'card.stop': '停止',
  'card.by': '作者：{name}',
  'card.live': '直播',
  'card.download': '下载',
  'card.downloadN': '下载 {n} 个文件',
  'card.nothingChosen': '请至少选择一项。',
  'card.started': '已添加 {n} 个任务。',
  'card.showTasks': '查看任务',
  'card.default': '推荐',
  'card.noOptions': '此页面没有可供下载的内容。',
  'card.untitled': '无标题',
  'card.whole': '原始文件',
  'card.submitFailed': '无法开始下载：{message}',
  'card.original': '原声音轨',
  'card.liveHint': '录制会一直进行，直到你在“任务”中停止。',

  'kind.video': '视频',
  'kind.audio': '音频',
  'kind.image': '图片',
  'kind.file': '文件',
  'kind.subtitle': '字幕',

  'word.video': '视频',
  'word.audio': '音频',
  'word.image': '图片',
  'word.file': '文件',
  'word.subtitle': '字幕',

  'cookie.title': '此网站需要登录',
  'cookie.body': '请先在浏览器中登录 {site}，导出其 Cookie（例如使用 Cookie 导出扩展），再将文本粘贴到这里。Corvida 只会将其用于此网站。',
  'cookie.label': '{site} 的 Cookie',
  'cookie.submit': '使用 Cookie 重试',
  'cookie.cancel': '暂不',
  'cookie.empty': '请先粘贴 Cookie 文本。',
  'cookie.ask': '添加 Cookie',

  'tasks.title': '任务',
  'tasks.subtitle': '在此窗口、命令行客户端或浏览器扩展中开始的下载。',
  'tasks.emptyTitle': '还没有下载',
  'tasks.emptyBody': '开始下载后，任务和进度会显示在这里。',
  'tasks.goHome': '去找点内容下载',
  'tasks.clearFinished': '清除已完成',
  'tasks.summary': '{active} 个进行中 · {waiting} 个等待中 · {done} 个已完成',

  'status.pending': '等待中',
  'status.preparing': '准备中',
  'status.waitingDownload': '等待下载',
  'status.downloading': '下载中',
  'status.waitingConvert': '等待转换',
  'status.converting': '转换中',
  'status.moving': '正在保存',
  'status.completed': '已完成',
  'status.failed': '失败',
  'status.cancelled': '已取消',
  'status.recording': '录制中',
  'status.stopping': '正在结束录制…',

  'task.stop': '停止录制',
  'task.cancel': '取消',
  'task.retry': '重试',
  'task.showFile': '显示文件',
  'task.openFolder': '打开文件夹',
  'task.remove': '移除',
  'task.left': '剩余 {time}',
  'task.of': '{done} / {total}',
  'task.received': '已接收 {size}',
  'task.recorded': '已录制 {time}',
  'task.fromCli': '命令行',
  'task.fromBrowser': '浏览器',
  'task.untitled': '下载 {id}',
  'task.savedAs': '已保存为 {name}',
  'task.actionFailed': '操作失败：{message}',

  'convert.title': '格式转换',
  'convert.subtitle': '转换本机视频、音乐和图片的格式。转换结果保存在原文件旁边。',
  'convert.add': '添加文件…',
  'convert.pathLabel': '按路径添加',
  'convert.addPath': '添加',
  'convert.drop': '将文件拖放到这里',
  'convert.target': '转换为',
  'convert.chooseTarget': '选择格式',
  'convert.start': '开始转换',
  'convert.startN': '转换 {n} 个文件',
  'convert.emptyTitle': '还没有文件',
  'convert.emptyBody': '点击按钮添加文件、拖放到此页面，或输入文件路径。',
  'convert.pathInvalid': '请输入文件的完整路径，例如 {example}。',
  'convert.notFound': '{path} 处没有文件。',
  'convert.unknownType': '这不是 Corvida 支持的视频、音频或图片文件。',
  'convert.already': '此文件已在列表中。',
  'convert.waiting': '等待中',
  'convert.ready': '就绪',
  'convert.converting': '转换中',
  'convert.completed': '已完成',
  'convert.failed': '失败',
  'convert.cancelled': '已取消',
  'convert.cancel': '取消',
  'convert.remove': '移除',
  'convert.show': '显示文件',
  'convert.clear': '清除已完成',
  'convert.speed': '{factor} 实时速度',
  'convert.noCommon': '这些文件没有共同的目标格式，请分开转换。',
  'dialog.pickFiles': '选择要转换的文件',

  'section.quality': '画质与音轨',
  'section.naming': '文件与文件夹',
  'field.resolution': '首选视频画质',
  'field.resolution.hint': '视频提供多种画质时优先选择此画质，没有时选择最接近的。',
  'field.audioTrack': '音轨',
  'field.audioTrack.hint': '用于带有多条配音音轨的视频。',
  'audio.original': '视频的原声音轨',
  'field.authorDir': '为每位作者的下载建立单独的文件夹',
  'field.titleDir': '为每个帖子建立以标题命名的文件夹',
  'field.textFile': '同时在该文件夹中将帖子文案保存为 text.txt',
  'field.serial': '为从列表下载的文件编号',
  'test.button': '测试连接',
  'test.testing': '正在测试…',
  'test.address': '测试地址',
  'test.hint': '使用上方的连接设置进行测试，无需先保存。',
  'test.ok': '已连通，用时 {ms} 毫秒',
  'test.fail': '无法连接',
  'test.invalid': '请输入以 http:// 或 https:// 开头的网址。',
  'test.failed': '无法进行测试：{message}',

  'error.unknown': '出现问题：{message}',
  'code.invalidParameterError': '发送给 Corvida 的数值无效。',
  'code.jsonParseError': 'Corvida 收到了无法读取的数据。',
  'code.networkError': '网络连接失败，请检查网络或代理设置。',
  'code.requestTimeoutError': '服务器响应超时，请稍后重试。',
  'code.connectTimeoutError': '连接网站超时，请检查网络或代理设置。',
  'code.sslHandshakeError': '无法与网站建立安全连接。',
  'code.proxyError': '代理服务器拒绝或中断了连接，请检查代理设置。',
  'code.proxyTimeoutError': '本机的代理服务器未及时响应，请确认它正在运行。',
  'code.serverError': '媒体服务器返回了错误。',
  'code.deadHostError': '此网站多次解析失败，Corvida 暂停对它的尝试。',
  'code.extractError': 'Corvida 无法读取此页面中的媒体。',
  'code.noMediaFound': '此页面上没有找到视频、音频或图片。',
  'code.downloadError': '下载失败。',
  'code.downloadCanceledError': '下载已取消。',
  'code.downloadDirNotSetError': '尚未设置下载文件夹，请在“设置”中选择。',
  'code.downloadDirNotExistError': '下载文件夹不存在，请在“设置”中另选一个。',
  'code.diskFullError': '磁盘空间已满，请清理后重试。',
  'code.diskPermissionError': 'Corvida 无权写入此文件夹，请另选下载文件夹。',
  'code.drmProtectedError': '此视频流已加密（DRM），无法下载。',
  'code.fileNotFoundError': '找不到文件，它可能已被移动或删除。',
  'code.fileReadFileError': '无法读取文件。',
  'code.fileWriteFileError': '无法写入文件。',
  'code.moveFileError': '无法将完成的文件移动到目标位置。',
  'code.openFileLocationError': '无法打开文件管理器。',
  'code.corruptedFileError': '下载的组件已损坏，请重试。',
  'code.installComponentError': '无法安装组件。',
  'code.convertError': '格式转换失败。',
  'code.convertCancelError': '格式转换已取消。',
  'code.unsupportedConvertType': '无法从此文件生成该格式。',
  'code.noAudioError': '文件中没有声音。',
  'code.getMediaInfoError': '无法分析此文件，它可能不是媒体文件。',
  'code.mergeError': '无法合并文件。',
  'code.mergeCancelError': '合并已取消。',
  'code.videoEditError': '无法编辑视频。',
  'code.videoEditCancelError': '视频编辑已取消。',
  'code.videoEditTrimTimeError': '所选时间裁剪后视频不剩任何内容。',
  'code.videoEditPreviewError': '无法生成调色预览。',
  'code.alterMD5Error': '无法生成修改校验值的副本。',
  'code.getMD5Error': '无法计算文件的校验值。',
  'code.uploadFileError': '上传失败。',
  'code.audioFileTooLarge': '音频文件超过 2 GB。',
  'code.exportError': '无法保存表格。',
  'code.extensionsInstalledError': '无法注册浏览器扩展。',
  'code.extensionsRedirectError': '找不到浏览器。',
  'code.extensionsBrowserOpenError': '请先关闭浏览器，再安装扩展。',
  'code.unsupportedLink': '不支持此链接。',
  'code.writeFileError': '无法写入输出文件。',
  'code.noVideoError': '没有找到视频。',
  'code.convertFormatNotFoundError': '未知的目标格式。',
  'server.forbidden': '服务器拒绝访问（403）。',
  'server.notFound': '找不到该页面（404）。',
  'server.failed': '服务器出错（{code}）。',
  'server.other': '服务器返回了错误（{code}）。',
  'error.connectionRefused': '无法连接到 {target}。',
  'error.hostNotFound': '找不到主机：{host}。',
  'code.connectionRefusedError': '服务器拒绝了连接。',
  'code.hostNotFoundError': '找不到服务器的主机名。',
  'code.duplicateDownloadError': '此内容已经下载过。',
  'dup.ask': '已下载到 {path}。要再下载一次吗？',
  'dup.yes': '再次下载',
  'confirm.no': '否',
  'card.none': '不下载',
  'field.extractLocalOnly': '仅在本机解析链接',
  'field.extractLocalOnly.hint': '链接不会发送到解析服务，但部分网站可能因此无法解析。',
  'notice.extract': '为了找到媒体，你粘贴的链接可能会发送到 Corvida 的解析服务。',
  'notice.close': '关闭',
  'notice.label': '关于链接',
  'audio.common': '常用',
  'audio.all': '全部语言',
  'error.notFolder': '{path} 是文件，不是文件夹。',
  'error.notWritable': 'Corvida 无法在 {path} 中保存文件，请选择有写入权限的文件夹。',
  'error.dirUnusable': '{path} 不能用作下载文件夹。',
  'dir.create': '文件夹 {path} 不存在。要创建它吗？',
  'dir.createYes': '创建文件夹',
  'error.createDir': '无法创建文件夹：{message}',
  'test.proxyFail': '无法连接代理服务器 {proxy}。请检查地址以及它是否在运行。',
  'test.siteFailProxy': '代理服务器有响应，但无法通过它访问该网站。',
  'test.siteFail': '无法访问该网站。',
  'code.noDesktopError': '没有桌面窗口时无法使用。',
  'desktop.none': '没有桌面窗口时无法使用，请直接输入路径。',
  'convert.unsupported': '无法转换',

  'section.tools': '工具',
  'tools.hint': 'Corvida 用这些程序读取网页、转换媒体，并会自动保持它们为最新版本。',
  'tools.check': '检查更新',
  'tools.checking': '正在检查…',
  'tools.version': '版本 {version}',
  'tools.source.corvida': '由 Corvida 安装',
  'tools.source.system': '来自系统',
  'tools.source.missing': '未安装',
  'tools.loadFailed': '无法列出工具：{message}',
  'tools.updating': '正在后台更新工具…',
  'tools.failed': '工具更新失败：{message}',
  'tools.success': '工具已是最新版本。',
  'tools.download.title': '正在获取 Corvida 所需的工具',
  'tools.download.body': 'Corvida 正在下载运行所需的程序，请稍候。',
  'tools.install.title': '正在安装工具',
  'tools.install.body': '工具已下载完成，正在安装。',
  'tools.contact.title': '无法安装工具',
  'tools.contact.body': '没有这些工具 Corvida 无法工作。请检查网络后重试；如果仍然失败，请联系支持。',
  'tools.retry': '重试',
  ...editorZh,
  ...privacyZh,
};

const tables: Record<Lang, Texts> = { en, zh, 'zh-TW': zhTW, ja, ko, es, 'pt-BR': ptBR, fr, de, ru, ar };

/** Every language's texts. */
export function textTables(): Record<Lang, Texts> {
  return tables;
}

export type Params = Record<string, string | number>;
export type Translate = (key: TextKey, params?: Params) => string;

const CODES: readonly string[] = LANGUAGES.map((l) => l.code);

/**
 * The interface language for a language tag: zh-TW, zh-HK, zh-MO and
 * zh-Hant read Traditional Chinese, other zh Simplified; any pt Brazilian
 * Portuguese; otherwise the tag's base language when the page has it, else
 * English. "system" and an empty tag take `system` (the system's language).
 */
export function langOf(tag: string | null | undefined, system?: string): Lang {
  let t = normalizeTag(tag);
  if (t === '' || t === 'system') t = normalizeTag(system);
  const parts = t.split('-');
  const base = parts[0];
  if (base === 'zh') return parts.some((p) => ['tw', 'hk', 'mo', 'hant'].includes(p)) ? 'zh-TW' : 'zh';
  if (base === 'pt') return 'pt-BR';
  return CODES.includes(base) ? (base as Lang) : 'en';
}

/** The value of the HTML lang attribute for a language. */
export function htmlLang(lang: Lang): string {
  return LANGUAGES.find((l) => l.code === lang)?.html ?? 'en';
}

/** The writing direction of a language's pages. */
export function dirOf(lang: Lang): 'ltr' | 'rtl' {
  return lang === 'ar' ? 'rtl' : 'ltr';
}

/** A placeholder of a text: `{name}`, or `{name, plural, …}` with its forms. */
interface Placeholder {
  at: number;
  /** Just past its closing brace. */
  end: number;
  name: string;
  forms: Map<string, string> | null;
}

/** The first placeholder at or after `from`; a brace that opens none is passed over. */
function nextPlaceholder(text: string, from: number): Placeholder | null {
  for (let at = text.indexOf('{', from); at >= 0; at = text.indexOf('{', at + 1)) {
    const rest = text.slice(at);
    const simple = /^\{(\w+)\}/.exec(rest);
    if (simple) return { at, end: at + simple[0].length, name: simple[1], forms: null };
    const plural = /^\{(\w+),\s*plural,/.exec(rest);
    const close = plural ? matchingBrace(text, at) : -1;
    if (plural && close >= 0) return { at, end: close + 1, name: plural[1], forms: pluralForms(text.slice(at + plural[0].length, close)) };
  }
  return null;
}

// Intl objects are costly to make and texts are filled on every render.
const numberFormats = new Map<string, Intl.NumberFormat>();
const pluralRules = new Map<string, Intl.PluralRules>();

function formatNumber(v: number, locale: string): string {
  let f = numberFormats.get(locale);
  if (!f) numberFormats.set(locale, (f = new Intl.NumberFormat(locale, { useGrouping: false, maximumFractionDigits: 2 })));
  return f.format(v);
}

function pluralOf(v: number, locale: string): string {
  let r = pluralRules.get(locale);
  if (!r) pluralRules.set(locale, (r = new Intl.PluralRules(locale)));
  return r.select(v);
}

/**
 * Fills a text's placeholders: "{name}" takes the parameter as it is (numbers
 * in the language's digits), and "{n, plural, one {# file} other {# files}}"
 * picks the form Intl.PluralRules gives for n ("=0" and the like match exact
 * values first; "#" is n in the language's digits). Unknown names stay as
 * they are written.
 */
export function fillText(text: string, params: Params | undefined, locale: string): string {
  if (!params || !text.includes('{')) return text;
  let out = '';
  let i = 0;
  for (let p = nextPlaceholder(text, 0); p; p = nextPlaceholder(text, i)) {
    out += text.slice(i, p.at);
    i = p.end;
    const value = params[p.name];
    if (!(p.name in params) || (p.forms && !Number.isFinite(Number(value)))) {
      out += text.slice(p.at, p.end);
    } else if (!p.forms) {
      out += typeof value === 'number' ? formatNumber(value, locale) : value;
    } else {
      const n = Number(value);
      const body = p.forms.get(`=${n}`) ?? p.forms.get(pluralOf(n, locale)) ?? p.forms.get('other') ?? '';
      out += fillText(body.replace(/#/g, formatNumber(n, locale)), params, locale);
    }
  }
  return out + text.slice(i);
}

/** The index of the brace closing the one at `open`, or -1. */
function matchingBrace(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return i;
  }
  return -1;
}

/** The forms of a plural block's body: "one {…} other {…}" → {one: …, other: …}. */
export function pluralForms(body: string): Map<string, string> {
  const forms = new Map<string, string>();
  const re = /\s*(=\d+|zero|one|two|few|many|other)\s*\{/y;
  let i = 0;
  for (;;) {
    re.lastIndex = i;
    const m = re.exec(body);
    if (!m) break;
    const open = re.lastIndex - 1;
    const close = matchingBrace(body, open);
    if (close < 0) break;
    forms.set(m[1], body.slice(open + 1, close));
    i = close + 1;
  }
  return forms;
}

/**
 * The placeholder names of a text, plural blocks included, and whether every
 * plural block has its "other" form: what every language's text of a key
 * must agree on with English.
 */
export function placeholdersOf(text: string): { names: string[]; pluralsComplete: boolean } {
  const names = new Set<string>();
  let complete = true;
  const walk = (t: string) => {
    for (let p = nextPlaceholder(t, 0); p; p = nextPlaceholder(t, p.end)) {
      names.add(p.name);
      if (!p.forms) continue;
      if (!p.forms.has('other')) complete = false;
      p.forms.forEach((body) => walk(body));
    }
  };
  walk(text);
  return { names: [...names].sort(), pluralsComplete: complete };
}

export function translator(lang: Lang): Translate {
  const table = tables[lang];
  const locale = htmlLang(lang);
  return (key, params) => fillText(table[key] ?? en[key] ?? key, params, locale);
}

/** The text of a per-language map for a language: exact code, then region variants, then English, then any. */
export function pickLocalized(texts: Record<string, string> | null | undefined, lang: Lang): string {
  if (!texts) return '';
  const entries = Object.entries(texts).filter(([, v]) => typeof v === 'string' && v.trim() !== '');
  const find = (code: string) => {
    const l = code.toLowerCase();
    return entries.find(([k]) => k.toLowerCase().replace(/_/g, '-') === l) ?? entries.find(([k]) => k.toLowerCase().replace(/_/g, '-').startsWith(`${l}-`));
  };
  const hit = find(lang) ?? find(lang.split('-')[0]) ?? find('en') ?? entries[0];
  return hit ? hit[1] : '';
}

export const I18n = createContext<{ lang: Lang; t: Translate }>({ lang: 'en', t: translator('en') });

export function useI18n() {
  return useContext(I18n);
}
