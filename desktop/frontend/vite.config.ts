import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// The interface is embedded into the executable: one script and one style
// sheet under assets/ with content-hashed names, no code splitting.
export default defineConfig({
  base: "/",
  plugins: [tailwindcss()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: {
    // Development against a running vellumark-devserve: every POST goes to it.
    proxy: process.env.VL_DEVSERVE
      ? { "^/(?!src/|@|node_modules/).+": { target: process.env.VL_DEVSERVE, bypass: (req) => (req.method === "POST" || req.url?.startsWith("/favicon") ? undefined : req.url) } }
      : undefined,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
