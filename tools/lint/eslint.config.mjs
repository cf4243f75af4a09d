// ESLint over the repository's TypeScript (run from the repository root by
// scripts/test.sh). Errors fail the run; warnings are shown and do not.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  {
    ignores: ["**/node_modules/**", "build/**", "build-fuzz/**", "dist/**", "desktop/**", "content/**", "public/**", "tools/lint/node_modules/**"],
  },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx,mts,cts,js,mjs,cjs}"],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: "module",
      globals: { ...globals.browser, ...globals.node },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      // Hooks called out of order, or effects that read values they do not
      // list, are bugs: errors. A deliberate omission says why beside it.
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none", ignoreRestSiblings: true },
      ],
      // A catch that only means "this may fail" needs no statement.
      "no-empty": ["error", { allowEmptyCatch: true }],
      // An `any` switches the type check off where outside input most needs
      // it: such values are `unknown` and narrowed before use.
      "@typescript-eslint/no-explicit-any": "error",
      "@typescript-eslint/no-this-alias": "error",
    },
  },
  {
    // Tests and the fakes and helpers only tests import: an `any` in a fake
    // is shown, but does not fail the run.
    files: [
      "tests/**",
      "**/*.test.*",
      "service/test/**",
      "src/**/testing/**",
      "src/**/test-utils/**",
      "src/**/test-*.{ts,tsx}",
    ],
    // The program's own self-test client, not a test helper.
    ignores: ["src/web/diagnostics/test-client.ts"],
    rules: {
      "@typescript-eslint/no-explicit-any": "warn",
      "@typescript-eslint/no-this-alias": "warn",
    },
  },
);
