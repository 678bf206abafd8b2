// The theme of a build: which one, and what its stylesheet defines.
import { describe, expect, test } from 'vitest'
import { applyTheme, chooseTheme, themeStylesheet, THEMES } from '../src/theme'

const PROPERTIES = [
  '--primary-color', '--header-bg-color', '--win-title', '--primary-btn-default', '--primary-btn-hover',
  '--primary-btn-active', '--primary-btn-disabled', '--win-close-hover', '--win-close-active',
  '--progress-bar-color', '--progress-bg-color',
]

describe('theme', () => {
  test.each([
    [{}, 'blue'],
    [{ theme: '' }, 'blue'],
    [{ theme: 'green' }, 'green'],
    [{ theme: 'orange' }, 'orange'],
    [{ theme: 'cyan' }, 'cyan'],
    [{ theme: 'purple' }, 'blue'], // unknown: blue entirely, pictures included
    [{ theme: 'Green' }, 'blue'],
    [{ theme: 7 }, 'blue'],
    [undefined, 'blue'],
  ])('%j gives %s', (resource, theme) => {
    expect(chooseTheme(resource as { theme?: unknown } | undefined)).toBe(theme)
  })

  test.each(THEMES)('the %s stylesheet defines exactly the eleven colours', (theme) => {
    const defined = [...themeStylesheet(theme).matchAll(/(--[\w-]+)\s*:/g)].map((match) => match[1])
    expect(defined.sort()).toEqual([...PROPERTIES].sort())
  })

  test('each theme has its own primary colour; exactly one stylesheet is loaded', () => {
    const primaries = THEMES.map((theme) => /--primary-btn-default:\s*(#\w+)/.exec(themeStylesheet(theme))![1])
    expect(primaries).toEqual(['#0781FC', '#0BC86C', '#FD8200', '#20CDB9'])
    applyTheme('orange', document)
    const loaded = document.head.querySelectorAll('style[data-theme]')
    expect(loaded).toHaveLength(1)
    expect(loaded[0].textContent).toContain('#FD8200')
  })
})
