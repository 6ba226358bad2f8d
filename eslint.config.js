import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["build/**", "build-*/**", "node_modules/**", "test-output/**", "bench/output/**"] },
  js.configs.recommended,
  {
    files: ["ui/**/*.js"],
    languageOptions: { sourceType: "module", globals: { ...globals.browser } },
  },
  {
    files: ["tests/**/*.{js,mjs}", "bench/**/*.{js,mjs}", "scripts/**/*.{js,mjs}", "*.js"],
    languageOptions: { sourceType: "module", globals: { ...globals.node, ...globals.browser } },
  },
  { rules: { "no-unused-vars": ["error", { argsIgnorePattern: "^_", caughtErrors: "none" }] } },
];
