// The page's pictures and fonts, made at build time into one folder that Vite copies into the
// page as it is:
//   /<theme>/error.png, /<theme>/succeed.png  180 x 120, from result-*.svg in each theme's colours
//   /swiper/slide00.png ... slide03.png       1172 x 500, from slides/*.svg
//   /font/Nunito Sans-Bold600.ttf, -Bold700.ttf  from @expo-google-fonts/nunito-sans
// The SVG sources stay the editable originals; rsvg-convert (Debian's librsvg2-bin) renders
// them. A branding folder may bring its own pictures at the same paths (swiper/*.png,
// <theme>/error.png, <theme>/succeed.png), which replace ours.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const fonts = path.join(here, '..', 'node_modules', '@expo-google-fonts', 'nunito-sans')

/** Each theme's picture colours, from its stylesheet. */
export const THEME_COLOURS = {
  blue: { accent: '#0781FC', deep: '#0064D6', light: '#E1F1FF', ink: '#052D62' },
  green: { accent: '#0BC86C', deep: '#00A158', light: '#CFE7DB', ink: '#1F382B' },
  orange: { accent: '#FD8200', deep: '#D66800', light: '#FFEFDE', ink: '#3D3024' },
  cyan: { accent: '#20CDB9', deep: '#18AB9F', light: '#B8F9F1', ink: '#1F382B' },
}

function render(svgText, width, height, target) {
  fs.mkdirSync(path.dirname(target), { recursive: true })
  const source = target + '.svg'
  fs.writeFileSync(source, svgText)
  try {
    execFileSync('rsvg-convert', ['-w', String(width), '-h', String(height), '-o', target, source])
  } catch (error) {
    throw new Error(`cannot render ${target} with rsvg-convert (Debian package librsvg2-bin): ${error.message}`)
  } finally {
    fs.rmSync(source, { force: true })
  }
}

function fill(template, colours) {
  return template.replace(/\$\{(\w+)\}/g, (whole, name) => colours[name] ?? whole)
}

/** Makes every resource into `output`; the branding's own pictures win. */
export function makePageResources({ branding, output }) {
  fs.rmSync(output, { recursive: true, force: true })
  for (const [theme, colours] of Object.entries(THEME_COLOURS)) {
    for (const [name, source] of [['error.png', 'result-error.svg'], ['succeed.png', 'result-success.svg']]) {
      const template = fs.readFileSync(path.join(here, source), 'utf8')
      render(fill(template, colours), 180, 120, path.join(output, theme, name))
    }
  }
  for (const file of fs.readdirSync(path.join(here, 'slides')).filter((name) => name.endsWith('.svg')).sort()) {
    const svg = fs.readFileSync(path.join(here, 'slides', file), 'utf8')
    render(svg, 1172, 500, path.join(output, 'swiper', file.replace(/\.svg$/, '.png')))
  }
  fs.mkdirSync(path.join(output, 'font'), { recursive: true })
  fs.copyFileSync(path.join(fonts, '600SemiBold', 'NunitoSans_600SemiBold.ttf'), path.join(output, 'font', 'Nunito Sans-Bold600.ttf'))
  fs.copyFileSync(path.join(fonts, '700Bold', 'NunitoSans_700Bold.ttf'), path.join(output, 'font', 'Nunito Sans-Bold700.ttf'))
  // The branding's own pictures.
  for (const folder of ['swiper', ...Object.keys(THEME_COLOURS)]) {
    const own = path.join(branding, folder)
    if (!fs.existsSync(own) || !fs.statSync(own).isDirectory()) continue
    for (const file of fs.readdirSync(own).filter((name) => /\.(png|jpe?g|webp)$/i.test(name))) {
      fs.mkdirSync(path.join(output, folder), { recursive: true })
      fs.copyFileSync(path.join(own, file), path.join(output, folder, file))
    }
  }
}

/**
 * What the page needs for its first picture, fetched while its script still loads: the first
 * slide of the branding and the default font.
 */
function firstSlide(branding) {
  try {
    const resource = JSON.parse(fs.readFileSync(path.join(branding, 'app-resource.json'), 'utf8'))
    const first = Array.isArray(resource.swiper) ? resource.swiper[0] : undefined
    return first && typeof first.image === 'string' && first.image ? first : undefined
  } catch {
    return undefined // no slides; the page itself shows what it can
  }
}

export function preloadTags(branding) {
  const tags = [{ tag: 'link', attrs: { rel: 'preload', as: 'font', type: 'font/ttf', href: '/font/Nunito Sans-Bold600.ttf', crossorigin: '' } }]
  const first = firstSlide(branding)
  if (first) tags.unshift({ tag: 'link', attrs: { rel: 'preload', as: 'image', href: '/swiper/' + first.image } })
  return tags.map((tag) => ({ ...tag, injectTo: 'head' }))
}

const escapeAttribute = (text) => String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;')

/**
 * The page's frame with the first slide's picture, shown from the document itself until the
 * script mounts the page in its place (the carousel starts on the same slide): the user sees
 * the product at once rather than a blank window while the script loads.
 */
export function firstFrame(branding) {
  const first = firstSlide(branding)
  const picture = first
    ? `<div style="height:${Number(first.height) || 250}px;padding-left:1px;background:url(&quot;/swiper/${escapeAttribute(encodeURI(first.image))}&quot;) center/cover no-repeat"></div>`
    : ''
  return `<div style="height:100vh;box-sizing:border-box;border:1px solid #ececec;overflow:hidden">${picture}</div>`
}

/** Vite plugin: makes the resources before a build (not for tests) and preloads the first ones. */
export function pageResources(options) {
  return {
    name: 'loftwise-page-resources',
    apply: 'build',
    configResolved() {
      makePageResources(options)
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        if (!context.filename.endsWith('index.html')) return html
        return { html: html.replace('<div id="app"></div>', `<div id="app">${firstFrame(options.branding)}</div>`), tags: preloadTags(options.branding) }
      },
    },
  }
}
