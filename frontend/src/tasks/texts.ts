// Texts of the task list's remembered downloads.

export const en = {
  'history.fileMissing': 'File missing',
  'history.fileMissingHint': 'The file is no longer at {path}.',
  'history.interrupted': 'Interrupted',
  'history.interruptedHint': 'Corvida was closed while this was downloading. Retry goes on from where it stopped.',
  'history.savedSize': '{name} · {size}',
  'history.loadFailed': 'Earlier downloads could not be loaded: {message}',
};

export const zh: Record<keyof typeof en, string> = {
  'history.fileMissing': '文件已不存在',
  'history.fileMissingHint': '文件已不在 {path}。',
  'history.interrupted': '已中断',
  'history.interruptedHint': '下载时 Corvida 被关闭。重试会从中断处继续。',
  'history.savedSize': '{name} · {size}',
  'history.loadFailed': '无法载入以前的下载：{message}',
};
