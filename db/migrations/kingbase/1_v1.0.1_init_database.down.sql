DROP TABLE IF EXISTS "public"."videos";
