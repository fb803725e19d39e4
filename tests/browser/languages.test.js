// The browser's language chooses the pages' language.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({ script: { RunMs: 1000 } });
});
after(async () => world && world.close());

const languages = [
  { locale: 'de-DE', heading: 'Diagnose Geräteauswahl für Tests', begin: 'Test starten',
    record: 'Konfigurationsprotokoll', nothing: 'Es wurden keine Geräte zum Testen ausgewählt.' },
  { locale: 'fr-FR', heading: 'Diagnostics Sélection des périphériques à tester',
    begin: 'Lancer le test', record: 'Relevé de configuration' },
  { locale: 'ja-JP', heading: '診断 テストするデバイスの選択', begin: 'テスト開始', record: '構成記録' },
];

for (const language of languages) {
  test(`the pages in ${language.locale}`, async () => {
    const context = await h.newContext(world.browser, language.locale);
    const { page, errors, navigations } = await h.openPage(context);
    await h.inspectToSelection(page, world.base, `language-${language.locale}`);
    assert.ok(navigations.some((url) => url.includes(`&LANG=${language.locale}&`)),
      navigations.join('\n'));
    const form = page.locator('form[name=DiagTests]');
    assert.equal((await page.locator('tr[bgcolor="#006699"]').first().innerText()).trim(),
      language.heading);
    assert.equal(await form.locator('input[type=button]').getAttribute('value'), language.begin);
    assert.equal((await page.locator('a[href^="/QDX/CR.HTM"]').innerText()).trim(), language.record);
    if (language.nothing) {
      const dialog = h.nextDialog(page);
      await form.locator('input[type=button]').click();
      assert.ok((await dialog).message.startsWith(language.nothing));
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// The real diagnostics program, told by ZUDURIZ.INI to leave more memory free than there is, so
// its memory test fails at once, in the page's language. A run that short ends before a page
// draws its test phase, so the agent builds no failure analysis for it: the failure shows in the
// test's own line, which the program writes with the error's code and description.
let realWorld;
before(async () => {
  realWorld = await h.setUp({
    diagnostics: 'real',
    files: { 'ZUDURIZ.INI': '[Settings]\r\nMemoryKeepMB=100000000\r\n' },
  });
});
after(async () => realWorld && realWorld.close());

const failures = [
  {
    locale: 'fr-FR', begin: 'Lancer le test', memory: 'Mémoire système (Memory)',
    overall: 'État : Un ou plusieurs tests ont échoué',
    line: 'Mémoire système (Memory): Test de motifs : adresses bloquées',
    failure: 'Échec (2009 - Impossible d’accéder à la mémoire pour le test)',
  },
  {
    locale: 'ja-JP', begin: 'テスト開始', memory: 'システム メモリ (Memory)',
    overall: '1 つ以上のテストが不合格です',
    line: 'システム メモリ (Memory): パターン テスト: アドレス固着',
    failure: '不合格 (2009 - テストのためにメモリにアクセスできません)',
  },
];

for (const language of failures) {
  test(`a failure of the real program in ${language.locale}`, async () => {
    const context = await h.newContext(realWorld.browser, language.locale);
    const { page, errors } = await h.openPage(context);
    await h.inspectToSelection(page, realWorld.base, `language-real-${language.locale}`);
    const form = page.locator('form[name=DiagTests]');
    await form.locator('td', { hasText: language.memory }).locator('input[type=checkbox]').check();
    const confirmation = h.nextDialog(page);
    await form.locator(`input[value="${language.begin}"]`).click();
    assert.ok((await confirmation).message.includes(language.memory));

    // The run ends: the selection comes back with the results below it.
    await page.locator('#results', { hasText: language.overall })
      .waitFor({ timeout: 2 * h.timeouts.step });
    await form.waitFor({ timeout: h.timeouts.step });
    await h.screenshot(page, `language-real-${language.locale}-failure`);
    const lines = await page.locator('#results table').allInnerTexts();
    const line = lines.map((text) => text.replace(/[ \t\u00a0]+/g, ' '))
      .find((text) => text.startsWith(language.line));
    assert.ok(line, lines.join('\n'));
    assert.ok(line.trimEnd().endsWith(language.failure), line);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
