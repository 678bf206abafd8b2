// The dashboard's first paint in Debian's chromium (bench/reports_dashboard): milliseconds from
// the navigation's start to the overview showing its figures from the API, in a fresh browser
// context each time (no cache). Prints one number a line, ROUNDS of them.
import { chromium } from 'playwright-core'

const adminOrigin = process.env.ADMIN
const rounds = Number(process.env.ROUNDS || '1')
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] })
try {
  for (let round = 0; round < rounds; round++) {
    const context = await browser.newContext()
    const page = await context.newPage()
    await page.goto(`${adminOrigin}/`, { waitUntil: 'commit' })
    // The figures are filled once the funnel's answer has come and been drawn.
    await page.waitForFunction(() => {
      const reports = document.querySelector('[data-test=reports]')
      return reports !== null && reports.textContent !== null && reports.textContent.trim() !== '0'
    }, null, { timeout: 60000, polling: 'raf' })
    const painted = await page.evaluate(() => performance.now())
    console.log(painted.toFixed(1))
    await context.close()
  }
} finally {
  await browser.close()
}
