// The dashboard in a real browser: Debian's chromium, driven by playwright-core (no browser
// download), against a running loftwise-reports (backend/tests/e2e/test_dashboard_browser.sh
// starts it and gives its listeners in PUBLIC and ADMIN). The test sends its own reports and
// tracking hits to the public listener, as installers do, then checks what the page shows;
// one browser for every case.
import { chromium } from 'playwright-core'
import { gzipSync } from 'node:zlib'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import assert from 'node:assert/strict'

const publicOrigin = process.env.PUBLIC
const adminOrigin = process.env.ADMIN
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium'
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

let guidNumber = 0
function newGuid() {
  guidNumber += 1
  return `${String(process.pid).padStart(8, '0').slice(-8)}-0000-4000-8000-${String(guidNumber).padStart(12, '0')}`
}

function installerLog(installerVersion, failure, causes) {
  return (
    '[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N, id, feed f\n' +
    `[2026-12-02][11:00:00][loftwise::report][INFO] start get bug report config, com.e2e.installer, ${installerVersion}\n` +
    '[2026-12-02][11:00:01][loftwise][INFO] get config finish, version: 2.10\n' +
    '[2026-12-02][11:00:01][loftwise][INFO] machine: macOS 14.5, arm64\n' +
    `[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: ${failure}\n` +
    causes.map((cause) => `[2026-12-02][11:00:05][loftwise][ERROR] cause: ${cause}\n`).join('')
  )
}

// The installer's form, part for part.
async function upload(log, installerVersion) {
  const form = new FormData()
  const fields = {
    app_id: 'com.e2e.installer', app_detail_name: 'E2E', app_version: installerVersion, email: 'noreply@loftwise.invalid',
    error_code: '9999', os_type: 'mac', guid: newGuid(), uid: '00:00:00:00:00:00',
  }
  for (const [name, value] of Object.entries(fields)) form.append(name, value)
  form.append('upload1', new Blob([gzipSync(Buffer.from(log))]), 'com.e2e.installer-mac.zip')
  const answer = await fetch(`${publicOrigin}/reports`, { method: 'POST', body: form })
  assert.equal(answer.status, 200, await answer.text())
}

async function track(state, times) {
  for (let index = 0; index < times; index++) {
    const answer = await fetch(`${publicOrigin}/track/download?brand=e2e&state=${state}&nocache=${Date.now()}${index}`)
    assert.equal(answer.status, 200)
  }
}

const results = []
async function check(name, body) {
  try {
    await body()
    results.push(`ok: ${name}`)
  } catch (error) {
    results.push(`FAIL: ${name}: ${error instanceof Error ? error.stack : error}`)
  }
}

// ---- what installers send ----
await track('Downloading', 5)
await track('Installing', 4)
await track('success', 2)
await track('error', 3)
const digestFailure = 'Download failed'
const digestCause = 'download app from http://127.0.0.1:1234/app.zip error the SHA-512 of the downloaded file does not match'
await upload(installerLog('1.1.3', digestFailure, [digestCause]), '1.1.3')
await upload(installerLog('1.1.3', digestFailure, [digestCause]), '1.1.3')
const hostile = '<script>window.__ran = 1</script> <img src=x onerror="window.__ran = 2">'
await upload(installerLog('1.2.0', `archive broken ${hostile}`, ['7z exited with error code 2']), '1.2.0')

const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] })
const context = await browser.newContext({ timezoneId: 'Asia/Tokyo', locale: 'en-GB' })
const page = await context.newPage()
const problems = []
page.on('console', (message) => {
  if (message.type() === 'error') problems.push(message.text())
})
page.on('pageerror', (error) => problems.push(String(error)))
page.on('dialog', (dialog) => {
  problems.push(`a dialog opened: ${dialog.message()}`)
  dialog.dismiss()
})
// Nothing but the admin listener: an address elsewhere is refused and noted.
await context.route('**/*', (route) => {
  if (route.request().url().startsWith(adminOrigin)) return route.continue()
  problems.push(`asked another origin: ${route.request().url()}`)
  return route.abort()
})

async function axeFindings(view) {
  await page.evaluate(axeSource)
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] })
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join('; ')})`)
  })
  assert.deepEqual(found, [], `${view}: ${found.join('\n')}`)
}

await check('the overview shows the counts of the test’s own hits and reports', async () => {
  await page.goto(`${adminOrigin}/`)
  await page.locator('[data-test=reports]').filter({ hasText: '3' }).waitFor({ timeout: 10000 })
  const figures = {}
  for (const name of ['download', 'install', 'success', 'error', 'reports', 'success-rate'])
    figures[name] = (await page.locator(`[data-test=${name}]`).textContent()).trim()
  assert.deepEqual(figures, { download: '5', install: '4', success: '2', error: '3', reports: '3', 'success-rate': '40.0%' })
  await page.locator('canvas').first().waitFor()
  await axeFindings('overview')
})

await check('the failures list the groups largest first; a group opens its report’s log', async () => {
  await page.getByRole('link', { name: 'Failures' }).click()
  await page.locator('[data-test=group]').nth(1).waitFor({ timeout: 10000 })
  const rows = await page.locator('[data-test=group] th').allTextContents()
  assert.equal(rows.length, 2)
  assert.match(rows[0], /SHA-512/)
  await axeFindings('failures')
  await page.locator('[data-test=group] a').first().click()
  await page.locator('[data-test=log] li.failure').waitFor({ timeout: 10000 })
  assert.match(await page.locator('[data-test=log] li.failure').textContent(), /failed to install app: Download failed/)
  assert.match(await page.locator('[data-test=log] li.cause').textContent(), /SHA-512 of the downloaded file/)
  await page.getByLabel('Search the log').fill('sha-512')
  await page.locator('[data-test=log] mark').first().waitFor()
  assert.equal(await page.locator('[data-test=log] mark').count(), 1)
  await axeFindings('group')
})

await check('the filters survive a reload', async () => {
  await page.getByRole('link', { name: 'Failures' }).click()
  await page.getByLabel('Installer version').fill('1.2.0')
  await page.getByRole('button', { name: 'Apply' }).click()
  await page.waitForURL(/installer_version=1\.2\.0/)
  await page.reload()
  await page.locator('[data-test=group]').first().waitFor({ timeout: 10000 })
  assert.equal(await page.getByLabel('Installer version').inputValue(), '1.2.0')
  const rows = await page.locator('[data-test=group] th').allTextContents()
  assert.equal(rows.length, 1)
  assert.match(rows[0], /archive broken/)
})

await check('a log holding <script> and <img onerror> shows them as text, and nothing runs', async () => {
  await page.locator('[data-test=group] a').first().click()
  await page.locator('[data-test=log] li.failure').waitFor({ timeout: 10000 })
  const failureLine = await page.locator('[data-test=log] li.failure').textContent()
  assert.ok(failureLine.includes(hostile), failureLine)
  assert.ok((await page.locator('[data-test=signature]').textContent()).includes('<script>'))
  assert.equal(await page.locator('main script, main img').count(), 0)
  // Give an injected image time to fail and its handler time to run, were there one.
  await page.waitForTimeout(300)
  assert.equal(await page.evaluate(() => window.__ran), undefined)
  await axeFindings('group with a hostile log')
})

// Tab until the focused element matches `wanted`; every stop on the way must show where the
// focus is, and none may drop it onto the page's body.
async function tabTo(wanted, what) {
  for (let step = 0; step < 60; step++) {
    await page.keyboard.press('Tab')
    const focus = await focusOn(wanted)
    assert.ok(focus.held, `${what}: Tab left the page's controls`)
    assert.ok(focus.visible, `${what}: no visible focus on ${focus.element}`)
    if (focus.matches) return
  }
  assert.fail(`${what}: not reached by Tab`)
}

async function focusOn(selector) {
  return page.evaluate((wanted) => {
    const element = document.activeElement
    if (!element || element === document.body) return { held: false }
    const style = window.getComputedStyle(element)
    const outlined = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0
    return {
      held: true,
      matches: element.matches(wanted),
      visible: element.matches(':focus-visible') && (outlined || style.boxShadow !== 'none'),
      element: element.outerHTML.slice(0, 160),
    }
  }, selector)
}

await check('by keyboard alone: the overview, the failures, a group, another report’s log and its search, the focus seen at each step', async () => {
  await page.goto(`${adminOrigin}/`)
  await page.locator('[data-test=reports]').filter({ hasText: '3' }).waitFor({ timeout: 10000 })
  await tabTo('nav a[href^="#/failures"]', 'the Failures link')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=group]').nth(1).waitFor({ timeout: 10000 })
  // A view that replaces another takes the focus to its heading, where reading and Tab go on.
  let focus = await focusOn('#failures-title')
  assert.ok(focus.matches && focus.visible, `the failures' heading, not ${focus.element}`)

  await tabTo('[data-test=group] a', 'the largest group')
  assert.match(await page.evaluate(() => document.activeElement.textContent), /SHA-512/)
  await page.keyboard.press('Enter')
  await page.locator('[data-test=log] li.failure').waitFor({ timeout: 10000 })
  focus = await focusOn('#group-title')
  assert.ok(focus.matches && focus.visible, `the group's heading, not ${focus.element}`)

  // The group's second report, chosen with Enter: its log replaces the first one's.
  await tabTo('.reports-list li:nth-child(2) button', 'the second report')
  const second = await page.evaluate(() => document.activeElement.dataset.guid)
  await page.keyboard.press('Enter')
  await page.locator('#log-title').filter({ hasText: second }).waitFor({ timeout: 10000 })
  await page.locator('[data-test=log] li.failure').waitFor({ timeout: 10000 })
  focus = await focusOn(`button[data-guid="${second}"][aria-pressed=true]`)
  assert.ok(focus.matches && focus.visible, `the chosen report keeps the focus, not ${focus.element}`)

  await tabTo('input[type=search]', 'the log’s search box')
  await page.keyboard.type('sha-512')
  await page.locator('[data-test=log] mark').first().waitFor({ timeout: 10000 })
  assert.equal(await page.locator('[data-test=log] mark').count(), 1)
  await tabTo('[data-test=log]', 'the log')
})

await check('the page loaded nothing from elsewhere and broke no rule of its policy', async () => {
  assert.deepEqual(problems, [])
})

await browser.close()
for (const line of results) console.log(line)
process.exit(results.some((line) => line.startsWith('FAIL')) ? 1 : 0)
