import { render } from 'preact';
import { initBridge } from './bridge/client';
import { queryFlag, takeToken } from './bridge/token';
import { installHeartbeat } from './lifecycle';
import { App, NoAccess } from './app/App';
import './styles.css';

const root = document.getElementById('app')!;
const token = takeToken();

if (!token) {
  render(<NoAccess />, root);
} else {
  const b = initBridge({ token });
  installHeartbeat(b, !queryFlag('noHeartbeat'));
  // Exposed for styling and for the page tests, which wait for the stream.
  b.onState((state) => {
    document.documentElement.dataset.bridge = state;
  });
  render(<App />, root);
  b.connect();
}
