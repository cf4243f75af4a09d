// ESLint over the repository's TypeScript (run from the repository root by
// scripts/test.sh). Errors are faults; warnings are style to tidy when near.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  {
    ignores: ["**/node_modules/**", "build/**", "dist/**", "desktop/**", "content/**", "public/**", "tools/lint/node_modules/**"],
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
      // Style, not faults: shown, but they do not fail the run.
      "@typescript-eslint/no-explicit-any": "warn",
      "@typescript-eslint/no-this-alias": "warn",
    },
  },
);
