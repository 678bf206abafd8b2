// Builds the page into ../dist, which CMake embeds in the installer. The branding folder
// comes from LOFTWISE_BRANDING (set by the build), else the built-in one.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

const here = (path) => fileURLToPath(new URL(path, import.meta.url))
const branding = process.env.LOFTWISE_BRANDING || here('../branding/default')

export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: { alias: { '@branding': branding } },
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
})
