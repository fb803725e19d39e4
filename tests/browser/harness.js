// Starts a private copy of the agent on 127.0.0.1 and a free port, and Debian's chromium through
// playwright-core, for the end-to-end tests of the pages.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '..', '..');
const buildDir = process.env.NVKQ_BUILD_DIR || path.join(repo, 'build');
const stagedAgent = path.join(buildDir, 'agent');
const standin = path.join(buildDir, 'tests', 'standin', 'nvkq_standin');
const certificateMaker = path.join(buildDir, 'tests', 'nvkq_test_certificate');
const resultsDir = path.join(__dirname, 'results');

// A scratch agent directory (a copy of the staged one) and system root; `diagnostics` chooses
// the program installed as NVKDIAG.EXE: 'standin' (scriptable) or 'real'.
function makeAgentDirectory({ diagnostics = 'standin', standinScript = '' } = {}) {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'nvkq-browser-'));
  const agentDir = path.join(top, 'agent');
  const systemRoot = path.join(top, 'root');
  fs.mkdirSync(systemRoot);
  execFileSync('cp', ['-a', stagedAgent, agentDir]);
  if (diagnostics === 'standin') {
    fs.copyFileSync(standin, path.join(agentDir, 'NVKDIAG.EXE'));
    fs.chmodSync(path.join(agentDir, 'NVKDIAG.EXE'), 0o755);
    if (standinScript) fs.writeFileSync(path.join(agentDir, 'STANDIN.INI'), standinScript);
  }
  return { top, agentDir, systemRoot };
}

// Starts the agent and resolves with its base URL once it listens.
function startAgent(dirs, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(dirs.agentDir, 'nvkqdxag'), [], {
      env: {
        PATH: process.env.PATH,
        NVKQDX_SYSTEM_ROOT: dirs.systemRoot,
        NVKQDX_LISTEN: '127.0.0.1:0',
        NVKQDX_WINDOW_SCOPE: 'agent',
        ...extraEnv,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the agent did not start listening:\n' + log));
    }, 15000);
    child.stderr.on('data', (chunk) => {
      log += chunk.toString();
      // The whole URL, up to the entry's path: a port cut between two chunks would be wrong.
      const found = /listening on (https?:\/\/[0-9.]+:\d+)\/QDX\?LC/.exec(log);
      if (found && timer) {
        clearTimeout(timer);
        resolve({ child, base: found[1], log: () => log });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the agent ended with ${code}:\n${log}`));
    });
  });
}

async function stopAgent(agent) {
  if (agent.child.exitCode !== null) return;
  const ended = new Promise((resolve) => agent.child.once('exit', resolve));
  agent.child.kill('SIGTERM');
  const timer = setTimeout(() => agent.child.kill('SIGKILL'), 10000);
  await ended;
  clearTimeout(timer);
}

async function launchBrowser() {
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'nvkq-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
    ],
    // Each launch gets its own profile from playwright; a --user-data-dir argument is refused.
    env: { ...process.env, TMPDIR: userData },
  });
  return { browser, userData };
}

// A page that records script errors, console errors and failed responses (with their address,
// which the console message lacks); `errors` must stay empty. `navigations` lists the addresses
// the main frame loaded, in order.
async function openPage(context) {
  const page = await context.newPage();
  const errors = [];
  const navigations = [];
  page.on('pageerror', (error) => errors.push(`pageerror on ${page.url()}: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console on ${page.url()}: ${message.text()}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) errors.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations.push(frame.url());
  });
  return { page, errors, navigations };
}

// Resolves with the next dialog's type and text after accepting (or dismissing) it; register it
// before the action that opens the dialog.
function nextDialog(page, { accept = true } = {}) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const seen = { type: dialog.type(), message: dialog.message() };
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(seen);
    });
  });
}

async function screenshot(page, name) {
  fs.mkdirSync(resultsDir, { recursive: true });
  await page.screenshot({ path: path.join(resultsDir, `${name}.png`), fullPage: true });
}

// Processes still running from the scratch directory (the diagnostics program the agent
// started), by their ids.
function processesUnder(directory) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`).startsWith(directory + path.sep)) {
        found.push(Number(entry));
      }
    } catch {
      // Gone already, or not ours to read.
    }
  }
  return found;
}

// The stand-in's catalog: a processor with two tests, a drive (slow device) and a network
// adapter, and the diagnostics program's own section.
const standinCatalog = [
  '[Diagnostics]', 'QDXFrontEndVersion=9.1', 'QDXFrontEndDate=12/01/2026', 'QDXFrontEndTime=10:00AM',
  '[CPU0]', 'NumberOfTests=2', 'Title=Processor', 'Description=Stand-in processor',
  '1Media=0', '1Keyword=CPU Register Test', '1Description=Register Test',
  '2Media=0', '2Keyword=CPU Cache Test', '2Description=Cache Test',
  '[HDD0]', 'NumberOfTests=1', 'Title=Hard Drive C:\\', 'Description=Primary',
  '1Media=0', '1Keyword=ZDP Test Short', '1Description=Drive Self Test',
  '[NET0]', 'NumberOfTests=1', 'Title=Network Adapter', 'Description=Ethernet',
  '1Media=0', '1Keyword=NIC Loopback', '1Description=Loopback Test', '',
].join('\r\n');

// One test file's world: a scratch agent with the stand-in (or the real program), the agent
// started, and chromium. `files` are written into the agent directory before the start;
// `before(dirs)` runs then too, and `environment(dirs)` gives the agent's extra variables.
// `close()` stops everything and removes the scratch directory.
async function setUp({ diagnostics = 'standin', script = {}, files = {}, before, environment } = {}) {
  const scriptText = '[Script]\r\n' +
    Object.entries({ Catalog: 'CATALOG.INI', ...script }).map(([k, v]) => `${k}=${v}\r\n`).join('');
  const dirs = makeAgentDirectory({ diagnostics, standinScript: scriptText });
  if (diagnostics === 'standin') fs.writeFileSync(path.join(dirs.agentDir, 'CATALOG.INI'), standinCatalog);
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dirs.agentDir, name), text);
  if (before) before(dirs);
  let agent = null;
  let browser = null;
  let userData = null;
  try {
    agent = await startAgent(dirs, environment ? environment(dirs) : {});
    ({ browser, userData } = await launchBrowser());
  } catch (error) {
    if (agent) await stopAgent(agent);
    fs.rmSync(dirs.top, { recursive: true, force: true });
    throw error;
  }
  const close = async () => {
    await browser.close().catch(() => {});
    fs.rmSync(userData, { recursive: true, force: true });
    await stopAgent(agent);
    // The stand-in ends by itself once its script is gone; anything else is ended by id.
    fs.rmSync(path.join(dirs.agentDir, 'STANDIN.INI'), { force: true });
    for (const pid of processesUnder(dirs.top)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* ended meanwhile */ }
    }
    fs.rmSync(dirs.top, { recursive: true, force: true });
  };
  return { dirs, agent, browser, base: agent.base, close };
}

// A fresh context with the given language and a small window, so that the results lie below the
// first screen.
async function newContext(browser, locale = 'en-US') {
  return browser.newContext({ locale, viewport: { width: 1000, height: 600 } });
}

// Generous bounds for waits that span page reloads (every 5 s while a run lasts) and launches
// (an inspect launch polls up to 30 s, twice).
const timeouts = { step: 75000, launch: 75000 };

// Opens the entry address and waits for the device selection, with a screenshot of each stage.
async function inspectToSelection(page, base, shotPrefix) {
  await page.goto(`${base}/QDX?LC`);
  await page.locator('form[name=DiagTests] input[type=checkbox]').first()
    .waitFor({ timeout: timeouts.launch });
  if (shotPrefix) await screenshot(page, `${shotPrefix}-selection`);
}

module.exports = {
  makeAgentDirectory, startAgent, stopAgent, launchBrowser, openPage, nextDialog, screenshot,
  resultsDir, setUp, newContext, inspectToSelection, timeouts, standinCatalog, repo, buildDir,
};
