// The set-up every panel test file shares, as node:test hooks: before the
// file's tests, start what they need and then the panel in the program;
// after them, stop all of it, the last started first, also when the set-up
// failed half-way.
//
//   let panel;
//   usePanel({}, (ready) => ({ panel } = ready));
//
// Options:
//   dataHome       true: a fresh XDG_DATA_HOME for the program, removed after
//                  (ready.dataHome)
//   theme          the stored theme the panel starts with
//   gateway        async (cleanup) => url: starts the gateway the panel talks
//                  to (the real binary, its upstreams) and hands each thing
//                  to stop to cleanup(stop). Without it the panel talks to
//                  a fresh fake gateway (panel.fake).
//   resetEachTest  the fake gateway forgets its routes and requests before
//                  each test (default true)

import fs from 'node:fs/promises';
import { after, before, beforeEach } from 'node:test';
import { openPanelOn, startPanel } from './panel_driver.mjs';
import { freshDataHome } from './rig.mjs';

export function usePanel(
  { dataHome: ownDataHome = false, theme, gateway, resetEachTest = true } = {},
  ready = () => {},
) {
  const stops = [];
  const cleanup = (stop) => {
    stops.push(stop);
  };
  let panel = null;

  before(async () => {
    let dataHome;
    if (ownDataHome) {
      const home = await freshDataHome();
      cleanup(() => fs.rm(home, { recursive: true, force: true }));
      dataHome = home;
    }
    if (gateway) {
      panel = await openPanelOn(await gateway(cleanup), { theme, dataHome });
    } else {
      panel = await startPanel({ theme, dataHome });
    }
    const started = panel;
    cleanup(() => started.quit());
    ready({ panel, dataHome });
  });

  after(async () => {
    let failure = null;
    for (const stop of stops.splice(0).reverse()) {
      try {
        await stop();
      } catch (error) {
        failure ??= error;
      }
    }
    if (failure) throw failure;
  });

  if (!gateway && resetEachTest) {
    beforeEach(() => {
      panel.fake.reset();
    });
  }
}
