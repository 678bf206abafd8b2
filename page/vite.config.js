// Builds the page into ../dist, which CMake embeds in the installer. The branding folder
// comes from LOFTWISE_BRANDING (set by the build), else the built-in one.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import { pageResources } from './resources/page_resources.js'

const here = (path) => fileURLToPath(new URL(path, import.meta.url))
const branding = process.env.LOFTWISE_BRANDING || here('../branding/default')
// The pictures and fonts, rendered and copied at build time into a folder Vite serves as is.
const generated = here('.generated')

export default defineConfig({
  plugins: [vue(), pageResources({ branding, output: generated })],
  base: '/',
  publicDir: generated,
  resolve: {
    alias: {
      '@branding': branding,
      // Texts are compiled by our own plain compiler (src/translation.ts): the library's
      // message-format compiler is never needed in the page.
      'vue-i18n': 'vue-i18n/dist/vue-i18n.runtime.esm-bundler.js',
    },
  },
  define: {
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // Everything is served from the app's own scheme; nothing is inlined as data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: here('index.html'), trace: here('trace.html') },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // The widget kit imports its stylesheets; Vite handles them only when it loads the kit.
    server: { deps: { inline: ['element-plus', 'swiper'] } },
    // The theme stylesheets are data the tests read; other styles stay out of the way.
    css: { include: [/src\/themes\//] },
  },
})
