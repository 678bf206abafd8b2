// The keyboard focus ring is visible in every theme: at least 3:1 against everything it can
// border on. It is drawn outside the control, on the page's white, the close dialog's white
// footer or its grey header, and it meets the buttons' own colours at their corners.
import { describe, expect, test } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { themeStylesheet, THEMES } from '../src/theme'

function property(stylesheet: string, name: string): string {
  const found = stylesheet.match(new RegExp(`${name}:\\s*([^;]+);`))
  if (!found) throw new Error(`no ${name}`)
  return found[1].trim()
}

function luminance(hex: string): number {
  const digits = hex.replace('#', '')
  const channels = [0, 2, 4].map((start) => parseInt(digits.slice(start, start + 2), 16) / 255)
  const [r, g, b] = channels.map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

function contrast(first: string, second: string): number {
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a)
  return (light + 0.05) / (dark + 0.05)
}

const baseStyles = readFileSync(resolve(__dirname, '../src/style.css'), 'utf8')
const ring = property(baseStyles, '--focus-ring-color')
const PAGE_SURFACES = { page: '#ffffff', 'dialog header': '#f5f5f5' }

describe('focus ring', () => {
  test('contrast is computed as the guidelines do', () => {
    expect(contrast('#ffffff', '#000000')).toBeCloseTo(21, 5)
    // The kit's ring in the blue theme, the colour the review measured.
    expect(contrast('#82CDFF', '#ffffff')).toBeLessThan(1.8)
  })

  test.each(THEMES)('%s: at least 3:1 against every surface and button colour', (theme) => {
    const sheet = themeStylesheet(theme)
    const neighbours: Record<string, string> = { ...PAGE_SURFACES }
    for (const name of ['--header-bg-color', '--primary-btn-default', '--primary-btn-hover', '--primary-btn-active', '--win-close-hover', '--win-close-active']) {
      neighbours[name] = property(sheet, name)
    }
    for (const [name, colour] of Object.entries(neighbours)) {
      expect(contrast(ring, colour), `${ring} on ${name} ${colour}`).toBeGreaterThanOrEqual(3)
    }
  })

})
