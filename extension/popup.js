// The toolbar popup: extracts the current tab through Corvida, lists its
// media with the default variant marked, starts downloads and follows them.
// "popup.html?tabId=N" looks at tab N instead of the active one.

import { connect, newTaskID } from './lib/link.js';
import { itemsOf, startRequest } from './lib/post.js';
import { addTask, followTasks, loadTasks } from './lib/tasks.js';

const t = (key, ...subs) => chrome.i18n.getMessage(key, subs) || key;
const $ = (id) => document.getElementById(id);

const state = { link: null, saveDir: '', defaultDir: '', post: null, pageURL: '' };

function setStatus(text) {
  $('status').textContent = text;
}

function showProblem(err) {
  const kind = err?.kind === 'hostMissing' ? 'hostMissing' : 'appNotAnswering';
  $('problem').hidden = false;
  $('problem').dataset.kind = kind;
  $('problem-text').textContent = t(kind);
  $('problem-command').hidden = kind !== 'hostMissing';
  $('problem-command').textContent = t('hostMissingCommand');
  setStatus('');
  $('post').hidden = true;
  $('folder').hidden = true;
}

function button(text, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

function dirname(path) {
  const i = path.lastIndexOf('/');
  return i > 0 ? path.slice(0, i) : path;
}

function renderSaveDir() {
  $('save-dir').textContent = t('saveTo', state.saveDir || state.defaultDir);
}

function renderTasks(tasks) {
  const list = $('tasks');
  list.replaceChildren();
  $('downloads').hidden = tasks.length === 0;
  for (const task of [...tasks].reverse()) {
    const li = document.createElement('li');
    li.dataset.id = task.id;
    li.dataset.status = task.status;
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = `${task.title || task.id} — ${t(`status_${task.status}`)}`;
    li.append(label);
    if (task.status === 'completed') {
      if (task.path) {
        const p = document.createElement('span');
        p.className = 'path';
        p.textContent = task.path;
        li.append(p);
        li.append(button(t('openFolder'), 'open', () => request('open-download-folder', { directory: dirname(task.path) })));
      }
    } else if (task.status !== 'failed' && task.status !== 'cancelled') {
      const bar = document.createElement('progress');
      if (task.total > 0) {
        bar.max = task.total;
        bar.value = Math.min(task.done || 0, task.total);
      }
      li.append(bar);
      if (task.live) li.append(button(t('stopRecording'), 'stop', () => request('stop-live-stream', { id: task.id })));
      li.append(button(t('cancel'), 'cancel', () => request('remove-task', { id: task.id })));
    } else if (task.error) {
      li.title = task.error;
    }
    list.append(li);
  }
}

async function request(event, payload, timeoutMs) {
  try {
    return await state.link.request(event, payload, timeoutMs);
  } catch (err) {
    if (err.kind === 'refused') setStatus(t('requestFailed', err.message));
    else showProblem(err);
    throw err;
  }
}

async function download(item) {
  const id = newTaskID();
  const req = startRequest(state.post, item, id, state.saveDir, state.pageURL);
  await addTask({ id, title: req.filename || item.label, status: 'pending', done: 0, total: 0, live: item.type === 'live' });
  renderTasks(await loadTasks());
  await request('start-download', req).catch(() => {});
}

function renderPost(post) {
  state.post = post;
  const items = itemsOf(post);
  $('post').hidden = false;
  $('title').textContent = (post.title || post.text || '').trim();
  const list = $('media');
  list.replaceChildren();
  if (items.length === 0) setStatus(t('noMedia'));
  for (const item of items) {
    const li = document.createElement('li');
    li.dataset.key = item.key;
    if (item.isDefault) li.dataset.default = 'true';
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = `${item.type} · ${item.label}`;
    li.append(label);
    if (item.isDefault) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = t('defaultVariant');
      li.append(badge);
    }
    li.append(button(t('download'), 'download', () => download(item)));
    list.append(li);
  }
}

async function targetTab() {
  const id = Number(new URLSearchParams(location.search).get('tabId'));
  if (id) return chrome.tabs.get(id);
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  return tab;
}

async function start() {
  $('problem').hidden = true;
  setStatus(t('connecting'));
  state.link?.close();
  const link = connect();
  state.link = link;
  const greeting = link.ready();
  link.onClose((err) => {
    if (state.link === link && err.message !== 'closed') showProblem(err);
  });
  followTasks(link, renderTasks);
  renderTasks(await loadTasks());
  let info;
  try {
    info = await greeting;
  } catch (err) {
    showProblem(err);
    return;
  }
  $('version').textContent = info.version ? `v${info.version}` : '';
  state.defaultDir = info.defaultDownloadDir || '';
  state.saveDir = (await chrome.storage.local.get('saveDir')).saveDir || '';
  $('folder').hidden = false;
  renderSaveDir();

  const tab = await targetTab().catch(() => null);
  if (!tab?.url || !/^https?:/.test(tab.url)) {
    setStatus(t('noTab'));
    return;
  }
  state.pageURL = tab.url;
  setStatus(t('extracting'));
  try {
    const post = await link.request('extract-post', { link: tab.url, sessionID: crypto.randomUUID(), cookie: '' }, 120000);
    setStatus('');
    renderPost(post || { medias: [] });
  } catch (err) {
    if (err.kind === 'refused') setStatus(t('extractFailed', err.message));
    else showProblem(err);
  }
}

$('retry').textContent = t('tryAgain');
$('downloads-title').textContent = t('downloads');
$('choose-folder').textContent = t('chooseFolder');
$('open-folder').textContent = t('openFolder');
$('retry').addEventListener('click', () => start());
$('choose-folder').addEventListener('click', async () => {
  const got = await request('update-download-dir', { title: t('chooseFolderTitle'), downloadDir: state.saveDir || state.defaultDir }, 600000).catch(() => null);
  if (got?.downloadDir) {
    state.saveDir = got.downloadDir;
    await chrome.storage.local.set({ saveDir: state.saveDir });
    renderSaveDir();
  }
});
$('open-folder').addEventListener('click', () => request('open-download-folder', { directory: state.saveDir || state.defaultDir }).catch(() => {}));
start();
