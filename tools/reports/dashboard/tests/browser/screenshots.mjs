// Screenshots of the dashboard's views for make demo-vendor (scripts/demo_vendor) and
// docs/gallery.md: the overview, the failures and the largest group with its log, in Debian's
// chromium. ADMIN is the admin listener's address, OUTPUT the folder for the pictures.
import { chromium } from 'playwright-core'

const admin = process.env.ADMIN.replace(/\/$/, '')
const output = process.env.OUTPUT
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] })
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } })
  await page.goto(`${admin}/#/overview`)
  await page.locator('[data-test=reports]').filter({ hasNotText: /^0$/ }).waitFor()
  await page.locator('canvas').waitFor()
  await page.screenshot({ path: `${output}/dashboard-overview.png`, fullPage: true })
  await page.getByRole('link', { name: 'Failures' }).click()
  await page.locator('[data-test=group]').first().waitFor()
  await page.screenshot({ path: `${output}/dashboard-failures.png`, fullPage: true })
  await page.locator('[data-test=group] a').first().click()
  await page.locator('[data-test=log] li.failure').waitFor()
  await page.locator('[data-test=log] li.failure').scrollIntoViewIfNeeded()
  await page.screenshot({ path: `${output}/dashboard-group.png`, fullPage: true })
} finally {
  await browser.close()
}
