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
      const found = /listening on (http:\/\/[0-9.]+:\d+)/.exec(log);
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

// A page that records script errors and console errors; `errors` must stay empty.
async function openPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console: ${message.text()}`);
  });
  return { page, errors };
}

async function screenshot(page, name) {
  fs.mkdirSync(resultsDir, { recursive: true });
  await page.screenshot({ path: path.join(resultsDir, `${name}.png`), fullPage: true });
}

module.exports = {
  makeAgentDirectory, startAgent, stopAgent, launchBrowser, openPage, screenshot, resultsDir,
};
