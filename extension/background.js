// The context-menu item "Download with Corvida" on links and videos: the
// link is extracted by Corvida and the default variant of each media is
// downloaded. The port stays open until those downloads end, so their
// progress is recorded for the popup.

import { connect, newTaskID } from './lib/link.js';
import { itemsOf, startRequest } from './lib/post.js';
import { addTask, followTasks } from './lib/tasks.js';

const MENU_ID = 'corvida-download';
const FINAL = new Set(['completed', 'failed', 'cancelled']);

chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.create({ id: MENU_ID, title: chrome.i18n.getMessage('menuDownload'), contexts: ['link', 'video', 'audio'] });
});

async function downloadLink(url, pageURL) {
  const link = connect();
  const greeting = link.ready();
  const mine = new Set();
  followTasks(link, (tasks) => {
    if (mine.size && tasks.filter((t) => mine.has(t.id)).every((t) => FINAL.has(t.status))) link.close();
  });
  try {
    await greeting;
    const post = await link.request('extract-post', { link: url, sessionID: crypto.randomUUID(), cookie: '' }, 120000);
    const { saveDir } = await chrome.storage.local.get('saveDir');
    const reqs = itemsOf(post)
      .filter((item) => item.isDefault)
      .map((item) => startRequest(post, item, newTaskID(), saveDir, pageURL));
    if (reqs.length === 0) {
      link.close();
      return;
    }
    for (const r of reqs) {
      mine.add(r.id);
      await addTask({ id: r.id, title: r.filename || url, status: 'pending', done: 0, total: 0, live: r.fileType === 'live' });
    }
    await link.request('batch-start-download', reqs);
    chrome.action.setBadgeText({ text: String(reqs.length) });
  } catch (err) {
    chrome.action.setBadgeText({ text: '!' });
    chrome.action.setTitle({ title: chrome.i18n.getMessage(err.kind === 'hostMissing' ? 'hostMissing' : 'appNotAnswering') });
    link.close();
  }
}

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId !== MENU_ID) return;
  const url = info.srcUrl || info.linkUrl;
  if (url) downloadLink(url, tab?.url);
});
