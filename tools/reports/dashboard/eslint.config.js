// ESLint for the dashboard's TypeScript and Vue files: the installer page's rules, and no
// v-html anywhere, since every text the dashboard shows came from an installer.
import js from '@eslint/js'
import tseslint from 'typescript-eslint'
import vue from 'eslint-plugin-vue'

export default tseslint.config(
  { ignores: ['node_modules/**', 'dist/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    files: ['**/*.{ts,vue}'],
    rules: {
      // The type check knows every global of the page and of Node; ESLint's own list does not.
      'no-undef': 'off',
      'vue/multi-word-component-names': 'off',
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/html-self-closing': 'off',
      'vue/no-v-html': 'error',
      'vue/no-v-text-v-html-on-component': 'error',
    },
  },
  {
    files: ['*.js'],
    languageOptions: { globals: { URL: 'readonly', process: 'readonly', console: 'readonly' } },
  },
  {
    // Node's globals, and the page's window inside the functions run there.
    files: ['tests/browser/*.mjs', 'bench/*.mjs'],
    languageOptions: {
      globals: {
        URL: 'readonly', process: 'readonly', console: 'readonly', fetch: 'readonly', FormData: 'readonly', Blob: 'readonly',
        Buffer: 'readonly', window: 'readonly', document: 'readonly', performance: 'readonly', setTimeout: 'readonly',
      },
    },
  },
)
