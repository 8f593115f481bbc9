import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { bridge, BridgeError, type ConnectionState } from '../bridge/client';
import { AppEvents, AppService, PreferencesService } from '../bridge/services';
import type { Preferences } from '../bridge/types';
import { dirOf, htmlLang, I18n, langOf, translator } from '../i18n';
import { setNumberLocale } from '../logic/format';
import { activeCount, emptyTasks, tasksReducer } from '../logic/tasks';
import { ConvertPage } from '../convert/ConvertPage';
import { EditorPage } from '../editor/EditorPage';
import { TranscribePage } from '../transcribe/TranscribePage';
import { ToolsPage } from '../tools/ToolsPage';
import { BrowsersPage } from '../browsers/BrowsersPage';
import { HomePage } from '../home/HomePage';
import { SettingsPage } from '../settings/SettingsPage';
import { TasksPage } from '../tasks/TasksPage';
import { useTaskHistory } from '../tasks/history';
import { Announcement } from './Announcement';
import { CloseDialog } from './CloseDialog';
import { ComponentUpdateDialogs } from './ComponentUpdate';
import { AppUpdate } from '../update/AppUpdate';
import { ExtractNotice } from './ExtractNotice';
import { describeError } from './errors';
import { useBridgeEvent } from './hooks';
import { useEndNotifications, useNotifySetting } from './notify';
import { Desktop, routeOf, TASK_EVENTS, Tasks, type Route } from './store';

const DEFAULT_RULES = ['system', 'direct', 'http', 'socks5'];

export function App() {
  const [prefs, setPrefs] = useState<Preferences | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [unauthorized, setUnauthorized] = useState(false);
  const [rules, setRules] = useState(DEFAULT_RULES);
  const [systemLanguage, setSystemLanguage] = useState(navigator.language || 'en-US');
  const [conn, setConn] = useState<ConnectionState>(bridge().connectionState);
  const [everConnected, setEverConnected] = useState(false);
  const [shutdown, setShutdown] = useState(false);
  const [closeAsked, setCloseAsked] = useState(false);
  const [opened, setOpened] = useState<{ url: string; seq: number } | null>(null);
  const [route, setRoute] = useState<Route>(() => routeOf(window.location.hash));
  const [tasks, dispatchTasks] = useReducer(tasksReducer, emptyTasks);
  useTaskHistory(dispatchTasks, route === 'tasks');
  const [announcementKey, setAnnouncementKey] = useState(0);
  const [dirty, setDirty] = useState(false);
  const [desktop, setDesktop] = useState(true);

  // Several reloads can overlap (a save, then the change event it causes):
  // only the newest answer is kept.
  const loadSeq = useRef(0);
  const loadPrefs = useCallback(async () => {
    const seq = ++loadSeq.current;
    try {
      const p = await PreferencesService.GetPreferences();
      if (seq === loadSeq.current) {
        setPrefs(p);
        setLoadError(null);
      }
    } catch (e) {
      if (seq !== loadSeq.current) return;
      if (e instanceof BridgeError && e.kind === 'unauthorized') {
        setUnauthorized(true);
        bridge().disconnect();
      }
      setLoadError(e);
    }
  }, []);

  useEffect(() => {
    void loadPrefs();
    bridge()
      .constants()
      .then((c) => {
        const values = Object.values(c.NetworkRule ?? {}).filter((v): v is string => typeof v === 'string');
        if (values.length) setRules(values);
      })
      .catch((e) => console.warn('constants unavailable', e));
    AppService.HasDesktop()
      .then((d) => setDesktop(d !== false))
      .catch((e) => console.warn('desktop presence unknown', e));
    AppService.GetSystemLanguage()
      .then((tag) => tag && setSystemLanguage(tag))
      .catch((e) => console.warn('system language unavailable', e));

    return bridge().onState((state, { reconnected }) => {
      setConn(state);
      if (state !== 'open') return;
      setEverConnected(true);
      // Events sent while the stream was down are lost: catch up.
      if (reconnected) {
        void loadPrefs();
        setAnnouncementKey((k) => k + 1);
      }
    });
  }, []);

  useBridgeEvent(AppEvents.UpdateConfig, () => void loadPrefs());
  useBridgeEvent(AppEvents.UpdateAnnouncement, () => setAnnouncementKey((k) => k + 1));
  useBridgeEvent(AppEvents.BeforeClose, () => setCloseAsked(true));
  useBridgeEvent(AppEvents.OpenURL, (url) => {
    if (typeof url !== 'string' || !url) return;
    setOpened((o) => ({ url, seq: (o?.seq ?? 0) + 1 }));
    go('home');
  });
  useEffect(() => {
    const offs = TASK_EVENTS.map((name) => bridge().on(name, (payload) => dispatchTasks({ type: 'event', event: name, payload })));
    const onHash = () => setRoute(routeOf(window.location.hash));
    window.addEventListener('hashchange', onHash);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener('hashchange', onHash);
    };
  }, []);
  useBridgeEvent(AppEvents.Shutdown, () => {
    setShutdown(true);
    setCloseAsked(false);
    bridge().disconnect();
  });

  const lang = prefs && !prefs.general.useSystemLanguage ? langOf(prefs.general.language, systemLanguage) : langOf(systemLanguage);
  const i18n = useMemo(() => {
    setNumberLocale(htmlLang(lang));
    return { lang, t: translator(lang) };
  }, [lang]);
  const { t } = i18n;
  const [notify, setNotify] = useNotifySetting();
  useEndNotifications(tasks, notify, t);

  // Another screen starts at its top, not where the last one was scrolled to.
  useEffect(() => window.scrollTo(0, 0), [route]);

  useEffect(() => {
    document.documentElement.lang = htmlLang(lang);
    document.documentElement.dir = dirOf(lang);
    document.title = `${t(NAV_TEXT[route])} · ${t('app.name')}`;
  }, [lang, route]);
  const tasksValue = useMemo(() => ({ state: tasks, dispatch: dispatchTasks }), [tasks]);
  const running = activeCount(tasks);

  if (unauthorized) {
    return (
      <I18n.Provider value={i18n}>
        <NoAccess />
      </I18n.Provider>
    );
  }

  const lost = everConnected && conn !== 'open' && !shutdown;

  return (
    <I18n.Provider value={i18n}>
      <Tasks.Provider value={tasksValue}>
      <Desktop.Provider value={desktop}>
      <div class="shell">
        <header class="topbar">
          <div class="brand">
            <Logo />
            <span>{t('app.name')}</span>
          </div>
          <nav class="nav" aria-label={t('nav.label')}>
            {(['home', 'tasks', 'convert', 'editor', 'transcribe', 'tools', 'browsers', 'settings'] as Route[]).map((r) => (
              <a key={r} class="nav-link" href={`#${r}`} aria-current={route === r ? 'page' : undefined}>
                {t(NAV_TEXT[r])}
                {r === 'tasks' && running > 0 && (
                  <>
                    <span class="nav-badge" title={t('nav.activeCount', { n: running })} aria-hidden="true">
                      {running}
                    </span>
                    <span class="visually-hidden">{t('nav.activeCount', { n: running })}</span>
                  </>
                )}
              </a>
            ))}
          </nav>
        </header>

        {(lost || shutdown) && (
          <div class={`connbar${shutdown ? ' connbar--ended' : ''}`} role="status">
            {shutdown ? t('conn.shutdown') : t('conn.lost')}
          </div>
        )}

        <AppUpdate />

        <main id="main" class="content">
          <Announcement reloadKey={announcementKey} />
          <ExtractNotice prefs={prefs} onChanged={loadPrefs} />
          <div class="screen" hidden={route !== 'home'}>
            <HomePage opened={opened} onShowTasks={() => go('tasks')} showing={route === 'home'} />
          </div>
          <div class="screen" hidden={route !== 'tasks'}>
            <TasksPage onGoHome={() => go('home')} />
          </div>
          <div class="screen" hidden={route !== 'convert'}>
            <ConvertPage />
          </div>
          <div class="screen" hidden={route !== 'editor'}>
            <EditorPage />
          </div>
          <div class="screen" hidden={route !== 'transcribe'}>
            <TranscribePage />
          </div>
          <div class="screen" hidden={route !== 'tools'}>
            <ToolsPage />
          </div>
          <div class="screen" hidden={route !== 'browsers'}>
            <BrowsersPage active={route === 'browsers'} />
          </div>
          <div class="screen" hidden={route !== 'settings'}>
          <SettingsPage
            prefs={prefs}
            loadError={loadError ? describeError(loadError, t) : null}
            onRetry={() => void loadPrefs()}
            rules={rules}
            systemLanguage={systemLanguage}
            onSaved={loadPrefs}
            onDirtyChange={setDirty}
            notify={notify}
            onNotifyChange={setNotify}
          />
          </div>
        </main>

        <CloseDialog open={closeAsked} unsaved={dirty} onCancel={() => setCloseAsked(false)} />
        <ComponentUpdateDialogs />
      </div>
      </Desktop.Provider>
      </Tasks.Provider>
    </I18n.Provider>
  );
}

const NAV_TEXT = { home: 'nav.home', tasks: 'nav.tasks', convert: 'nav.convert', editor: 'editor.nav', transcribe: 'nav.transcribe', tools: 'nav.tools', browsers: 'browsers.nav', settings: 'nav.settings' } as const;

/** Shows another screen; the address keeps it across reloads. */
function go(r: Route) {
  if (window.location.hash !== `#${r}`) window.location.hash = r;
}

export function NoAccess() {
  const { t } = i18nFallback();
  return (
    <main class="content content--center">
      <div class="card card--narrow" role="alert">
        <h1>{t('access.title')}</h1>
        <p class="muted">{t('access.body')}</p>
      </div>
    </main>
  );
}

function i18nFallback() {
  return { t: translator(langOf(navigator.language)) };
}

function Logo() {
  return (
    <svg class="brand__logo" viewBox="0 0 32 32" aria-hidden="true">
      <rect width="32" height="32" rx="8" />
      <path d="M16 7v12m0 0-5-5m5 5 5-5M9 24h14" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
